#include "vlib/file/json/json.h"

#include "vlib/log/log.h"

namespace tarvelon::vlib::json::detail {

namespace {
constexpr std::size_t kMaxQuotedBytes = 4096;
}

void logParsing(const std::string& path) { log::Tracef("parsing %s", path); }
void logFormatting(const std::string& path) { log::Tracef("formatting %s", path); }

Error parseError(const std::string& path, const Error& cause, std::string_view bytes) {
    std::string shown(bytes.substr(0, kMaxQuotedBytes));
    if (bytes.size() > kMaxQuotedBytes) shown += "...";
    return gostd::Errorf("unable to parse %s: %w: %s", path, cause, shown);
}

}  // namespace tarvelon::vlib::json::detail
