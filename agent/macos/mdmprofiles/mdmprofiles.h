#pragma once

// Configuration profiles and the MDM enrolment status, from the platform's `profiles` tool.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::mdmprofiles {

namespace gostd = platform::gostd;

struct Payload {
    std::string Name;
    std::string Description;
    std::string Type;
    std::string Organization;
    std::string Identifier;
    std::string UUID;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Payload::Name, "name", &Payload::Description, "description", &Payload::Type, "type",
                                  &Payload::Organization, "organization", &Payload::Identifier, "identifier",
                                  &Payload::UUID, "uuid");
    }
    friend bool operator==(const Payload&, const Payload&) = default;
};

struct Profile {
    std::string Name;
    std::string ConfigurationDescription;
    std::string InstallationDate;
    std::string ProfileIdentifier;
    std::string ProfileType;  // never filled
    std::string ProfileUUID;
    std::string Organization;
    bool RemovalDisallowed = false;
    std::int64_t Version = 0;
    bool ContainsComputerItems = false;
    bool InstalledByMDM = false;
    bool InternalData = false;
    std::vector<Payload> Payloads;

    static constexpr auto jsonFields() {
        return vlib::json::fields(
            &Profile::Name, "name", &Profile::ConfigurationDescription, "configurationDescription",
            &Profile::InstallationDate, "installationDate", &Profile::ProfileIdentifier, "profileIdentifier",
            &Profile::ProfileType, "profileType", &Profile::ProfileUUID, "profileUUID", &Profile::Organization,
            "organization", &Profile::RemovalDisallowed, "removalDisallowed", &Profile::Version, "version",
            &Profile::ContainsComputerItems, "containsComputerItems", &Profile::InstalledByMDM, "installedByMDM",
            &Profile::InternalData, "internalData", &Profile::Payloads, "payloads");
    }
    friend bool operator==(const Profile&, const Profile&) = default;
};

// Texts "true", "false" or "unknown".
struct MdmEnrollmentResult {
    std::string DEPEnrollment = "unknown";
    std::string UserApproved = "unknown";
    std::string ServerURL;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&MdmEnrollmentResult::DEPEnrollment, "dep_enrollment",
                                  &MdmEnrollmentResult::UserApproved, "user_approved", &MdmEnrollmentResult::ServerURL,
                                  "server_url");
    }
    friend bool operator==(const MdmEnrollmentResult&, const MdmEnrollmentResult&) = default;
};

struct ProfilesResult {
    std::vector<Profile> profiles;    // those read without failure, in group order; used even with `err`
    std::optional<gostd::Error> err;  // accumulated
};

// Lines grouped by the number in brackets of their "<prefix>[N] " start, that start removed;
// lines without it (or whose number does not parse) are dropped. Groups in order of first use.
std::vector<std::vector<std::string>> linesByIndexedPrefix(const std::vector<std::string>& lines);

// One profile from its lines ("attribute: name: value" and indexed payload lines); a version that
// is not a number is the failure.
gostd::Result<Profile> parseProfileLines(const std::vector<std::string>& lines);
// One payload from its "key = value" lines.
Payload parsePayloadLines(const std::vector<std::string>& lines);

// The profiles of a `profiles list -all -verbose` output.
ProfilesResult parseProfiles(std::string_view output);
// Runs `profiles list -all -verbose` (60 s) and parses it.
ProfilesResult queryProfileAttributes(vlib::command::Runner& runner = vlib::command::systemRunner());

// "true" when the text holds "Yes", else "false" when it holds "No", else "unknown".
std::string parseStatusSafe(std::string_view text);
// The enrolment status of a `profiles status -type enrollment` output.
MdmEnrollmentResult parseEnrollmentStatus(std::string_view output);
struct EnrollmentResult {
    MdmEnrollmentResult status;  // three empty texts on failure
    std::optional<gostd::Error> err;
};
// Runs `profiles status -type enrollment` (60 s) and parses it.
EnrollmentResult queryStatusAttributes(vlib::command::Runner& runner = vlib::command::systemRunner());

}  // namespace tarvelon::agent::mdmprofiles
