#pragma once

// What the agent tells the portal about its host: the host identity (`agentIdentity`), which the
// portal uses to recognise a machine across reinstallations, and the registration record
// (`RegistrationInfoT` with `AgentInfoT`), which is both the body of a registration and its reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

struct agentIdentity {
    std::string HostUuid;
    std::string Hostname;
    std::optional<std::vector<std::string>> MacAddrs;  // none: written as null
    gostd::Time LastBootTime;                          // zero when unknown
    bool IsVM = false;
    std::string BiosSN;
    // The token of the last verification; kept in memory only, empty in every new process.
    std::string DedupeToken;
    std::string SenseID;  // always empty here
    std::string BootID;

    static constexpr auto jsonFields() {
        using T = agentIdentity;
        return vlib::json::fields(&T::HostUuid, "host_unique_id", &T::Hostname, "hostname", &T::MacAddrs,
                                  "mac_addresses", &T::LastBootTime, "last_boot_time", &T::IsVM, "is_vm", &T::BiosSN,
                                  "bios_sn", &T::DedupeToken, "dedupe_token", &T::SenseID, "sense_id", &T::BootID,
                                  "boot_id");
    }

    // The verification query: form encoding with sorted keys, "dedupe_token", "host_unique_id",
    // "hostname", "last_boot_time" (RFC 3339 with offset) and one "mac_addresses[]" per address.
    std::string queryParams() const;
};

inline constexpr const char* kAgentArch = "amd64";
inline constexpr const char* kAgentGoOS = "darwin";

struct AgentInfoT {
    std::uint32_t ID = 0;
    std::string APIKey;
    std::string Arch = kAgentArch;
    std::string CreatedAt;  // never set by the agent
    std::string GoOS = kAgentGoOS;
    std::string Hostname;
    std::optional<std::vector<std::string>> MacAddrs;  // none: written as null
    std::uint32_t OSMajor = 0;
    std::uint32_t OSMinor = 0;
    std::string OS;
    std::uint16_t ServicePackMajor = 0;
    std::string Tags;
    std::string Version;
    std::string HostUniqueId;
    agentIdentity Identity;

    static constexpr auto jsonFields() {
        using T = AgentInfoT;
        return vlib::json::fields(&T::ID, "id,omitempty", &T::APIKey, "api_key,omitempty", &T::Arch, "arch",
                                  &T::CreatedAt, "created_at,omitempty", &T::GoOS, "go_os", &T::Hostname, "hostname",
                                  &T::MacAddrs, "mac_addrs", &T::OSMajor, "os_major", &T::OSMinor, "os_minor", &T::OS,
                                  "os", &T::ServicePackMajor, "service_pack_major", &T::Tags, "tags,omitempty",
                                  &T::Version, "version", &T::HostUniqueId, "host_unique_id,omitempty", &T::Identity,
                                  "identity");
    }
};

struct RegistrationInfoT {
    AgentInfoT Agent;
    std::string AccountKey;
    std::string OrganizationKey;

    static constexpr auto jsonFields() {
        using T = RegistrationInfoT;
        return vlib::json::fields(&T::Agent, "agent", &T::AccountKey, "account_key", &T::OrganizationKey,
                                  "organization_key");
    }
};

}  // namespace tarvelon::agent
