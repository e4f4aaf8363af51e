#pragma once

// What protects the Mac, for the survey's inventory: System Integrity Protection (from `csrutil`)
// and the versions of XProtect and its remediator (from their property lists).

#include <optional>
#include <string>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::securitystatus {

namespace gostd = platform::gostd;

// JSON keys "sip_status", "xprotect_version", "xpr_version".
struct Status {
    bool SIPStatus = false;
    std::string XProtectVersion;
    std::string XProtectRemediatorVersion;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Status::SIPStatus, "sip_status", &Status::XProtectVersion, "xprotect_version",
                                  &Status::XProtectRemediatorVersion, "xpr_version");
    }
};

struct StatusResult {
    Status status;                    // what could be read
    std::optional<gostd::Error> err;  // every failure, accumulated
};

// XProtect's files (rooted on use).
inline constexpr const char* kXProtectMetaFile =
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Resources/XProtect.meta.plist";
inline constexpr const char* kXProtectRemediatorVersionFile =
    "/Library/Apple/System/Library/CoreServices/XProtect.app/Contents/version.plist";

// Runs the three readings in order (SIP, XProtect, remediator); a failure of one never stops the
// others.
StatusResult GetStatus(vlib::command::Runner& runner = vlib::command::systemRunner());

// `csrutil status` (60 s): true for "enabled". Failures: "unable to get csrutil output for SIP
// status: %w", "unrecognized csrutil output for SIP status".
gostd::Result<bool> getSIPStatus(vlib::command::Runner& runner);
// The SIP flag from the tool's output, none when the sentence is not there.
std::optional<bool> parseSIPStatus(const std::string& output);

// One field of a property list whose top level is a dictionary. Missing: "no value found for field
// %s"; another type: "unable to convert value %s for field %s". The real-number form requires a
// real (an integer is another type).
gostd::Result<double> readRealFieldFromPlist(const std::string& path, const std::string& field);
gostd::Result<std::string> readTextFieldFromPlist(const std::string& path, const std::string& field);

}  // namespace tarvelon::agent::securitystatus
