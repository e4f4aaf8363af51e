#pragma once

// The code signature of a file as the platform's `codesign` tool reports it: the signing chain
// (authorities, leaf first) and the developer's team identifier. Launch items and installed
// applications of the survey carry it.

#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::codesigning {

namespace gostd = platform::gostd;

// JSON keys "developer_id" and "codesigning_authority".
struct CodeSigningInfo {
    // The signature's team identifier (10 characters), or empty.
    std::string DeveloperID;
    std::vector<std::string> CodeSigningAuthority;

    static constexpr auto jsonFields() {
        return json::fields(&CodeSigningInfo::DeveloperID, "developer_id", &CodeSigningInfo::CodeSigningAuthority,
                            "codesigning_authority");
    }

    friend bool operator==(const CodeSigningInfo&, const CodeSigningInfo&) = default;
};

// The authorities of a `codesign -d -vv` report (every line beginning "Authority=", in order) and
// the team identifier: the ten word characters in parentheses at the end of the first authority.
CodeSigningInfo parseCodeSigningReport(std::string_view report);

// Runs "codesign -d -vv <path>" (60 s limit) and parses its report. The tool's failure (an unsigned
// file, a missing one) is returned with its text.
gostd::Result<CodeSigningInfo> GetCodeSigningInfo(std::string_view path,
                                                  command::Runner& runner = command::systemRunner());

}  // namespace tarvelon::vlib::codesigning
