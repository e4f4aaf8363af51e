#include "vlib/codesigning/codesigning.h"

#include <re2/re2.h>

namespace tarvelon::vlib::codesigning {

namespace {

constexpr std::string_view kAuthorityPrefix = "Authority=";

const RE2& teamIdentifierPattern() {
    static const RE2* const pattern = new RE2(R"(\((\w{10})\)\s*$)");
    return *pattern;
}

}  // namespace

CodeSigningInfo parseCodeSigningReport(std::string_view report) {
    CodeSigningInfo info;
    while (!report.empty()) {
        const auto lineFeed = report.find('\n');
        const auto line = report.substr(0, lineFeed);
        if (line.starts_with(kAuthorityPrefix))
            info.CodeSigningAuthority.emplace_back(line.substr(kAuthorityPrefix.size()));
        if (lineFeed == std::string_view::npos) break;
        report.remove_prefix(lineFeed + 1);
    }
    if (!info.CodeSigningAuthority.empty()) {
        std::string team;
        if (RE2::PartialMatch(info.CodeSigningAuthority.front(), teamIdentifierPattern(), &team))
            info.DeveloperID = team;
    }
    return info;
}

gostd::Result<CodeSigningInfo> GetCodeSigningInfo(std::string_view path, command::Runner& runner) {
    auto report = runner.ExecuteWithTimeout(std::chrono::seconds(60), "codesign", {"-d", "-vv", std::string(path)});
    if (!report) return gostd::Unexpected(report.error());
    return parseCodeSigningReport(*report);
}

}  // namespace tarvelon::vlib::codesigning
