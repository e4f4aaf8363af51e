#pragma once

// `status` (also `extensionctl status`): the administrator's view of the agent, as text or JSON.

#include <string>
#include <tuple>

#include "platform/foundation/coding.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"

namespace tarvelon::app {

// What `status` prints; its JSON keys are the field names, in this order.
struct TarvelonStatus {
    std::string agentVersion;
    bool agentFDA = false;
    std::string extensionStatus;
    std::string extensionVersion;
    bool extensionFDA = false;
    bool edrEnabled = false;
    std::string preauth;
    std::string hostIsolation;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("agentVersion", &TarvelonStatus::agentVersion),
            field("agentFDA", &TarvelonStatus::agentFDA),
            field("extensionStatus", &TarvelonStatus::extensionStatus),
            field("extensionVersion", &TarvelonStatus::extensionVersion),
            field("extensionFDA", &TarvelonStatus::extensionFDA),
            field("edrEnabled", &TarvelonStatus::edrEnabled),
            field("preauth", &TarvelonStatus::preauth),
            field("hostIsolation", &TarvelonStatus::hostIsolation),
        };
    }
};

// The record from its three sources. Enumeration numbers the schema does not know, and an absent
// host isolation status, read "unknown"; the extension's Full Disk Access and EDR state count only
// when it is installed.
TarvelonStatus makeTarvelonStatus(std::string agentVersion, bool agentFDA,
                                  const agent::darwin::v1::CheckSysextStatusResponse& reply);

// The text form: one line per item, each a 32-character label and the value; the extension's
// version, Full Disk Access and EDR lines only when it is installed.
std::string statusText(const TarvelonStatus& status);

// The command's body. Not root (real user id): the root message, and the command ends normally.
// Otherwise gathers the status (enrolment record, the daemon's Full Disk Access through its XPC
// service, the extension's state through the daemon socket) and prints it; a failure prints
// "Error getting status: <description>" and is thrown on to the command line's error exit.
void runStatus(bool json, bool version);

}  // namespace tarvelon::app
