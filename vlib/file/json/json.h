#pragma once

// JSON files: `Read` fills a record from a file, `Write` writes one, with Go's encoding (see
// encoding.h).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::json {

namespace detail {
void logParsing(const std::string& path);
void logFormatting(const std::string& path);
// "unable to parse %s: %w: %s" with at most the first 4,096 bytes read, then "...": a document
// of megabytes would make a log line too long to keep.
Error parseError(const std::string& path, const Error& cause, std::string_view bytes);
}  // namespace detail

// `file::Read` up to `limit` bytes, then decoding into `record`. Invalid JSON leaves it unchanged.
template <class T>
Result<void> Read(const std::string& path, T& record, std::int64_t limit) {
    auto bytes = file::Read(path, limit);
    if (!bytes) return gostd::Unexpected(bytes.error());
    detail::logParsing(path);
    if (auto decoded = Unmarshal(*bytes, record); !decoded) {
        return gostd::Unexpected(detail::parseError(path, decoded.error(), *bytes));
    }
    return {};
}

// Encodes the record (one tab per level when `indent`, compact otherwise; no final line feed) and
// writes it with `file::Write`.
template <class T>
Result<void> Write(const std::string& path, const T& record, mode_t permission, bool indent) {
    detail::logFormatting(path);
    auto bytes = indent ? MarshalIndent(record, "", "\t") : Marshal(record);
    if (!bytes) {
        return gostd::Unexpected(gostd::Errorf("unable to format %s: %w: %s", path, bytes.error(), describe(record)));
    }
    return file::Write(path, *bytes, permission);
}

}  // namespace tarvelon::vlib::json
