#pragma once

// In-place replacement and redaction for gzip-compressed files (the rotated log backups). Every
// concatenated member is read; when something was found the file is rewritten as one member at the
// best compression level (9), otherwise it is left byte for byte as it was.

#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "vlib/file/replace.h"

namespace tarvelon::vlib::gzip {

file::ReplaceResult Replace(const std::string& path, std::string_view oldBytes, std::string_view newBytes);
platform::gostd::Result<void> Redact(const std::string& path, std::string_view secret);

}  // namespace tarvelon::vlib::gzip
