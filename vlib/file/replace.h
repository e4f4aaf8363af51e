#pragma once

// Rewriting a file in place to replace a byte string, as the agent scrubs its API key out of its
// logs: streamed through one buffer whatever the file's size, written back into the same file
// (identity, owner and permissions kept) only when something was found.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "vlib/file/io.h"

namespace tarvelon::vlib::file {

// What a replacement saw: whether the old bytes occurred at least once, and the failure, if any.
// A failure can come after something was found.
struct ReplaceResult {
    bool found = false;
    std::optional<platform::gostd::Error> error;
};

// The bytes that take a secret's place.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Copies `reader` to `writer` with every occurrence of `oldBytes` replaced by `newBytes`. Memory is
// one buffer of `bufferSize` plus a kept tail of `oldBytes.size() + 1` bytes, which lets an
// occurrence that spans two reads be found. `oldBytes` must be shorter than the buffer
// ("insufficient buffer size"); empty old bytes occur nowhere and the input is copied unchanged.
ReplaceResult ReplaceStream(Reader& reader, Writer& writer, std::size_t bufferSize, std::string_view oldBytes,
                            std::string_view newBytes);

// Replaces in the file itself through a temporary file in the same folder, which is gone on every
// way out. A missing file is (not found, no failure). Only a regular file is rewritten, and a
// symbolic link at the path is not followed.
ReplaceResult Replace(const std::string& path, std::string_view oldBytes, std::string_view newBytes);

// `Replace` with "[REDACTED]". When the rewrite fails after the secret was seen, the file is
// deleted, or emptied when it cannot be deleted: the secret never survives a failed rewrite.
platform::gostd::Result<void> Redact(const std::string& path, std::string_view secret);

}  // namespace tarvelon::vlib::file
