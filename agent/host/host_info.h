#pragma once

// The host record (`HostInfoT`) that every ping and every survey carries, the host facts only the
// survey carries (platform identity, the daemon's host names, the last console login, resource
// figures), and the running record's refresh and change test.
//
// Everything the readings touch outside this process comes through `HostInfoSources`, so tests
// script the tools, the interfaces, the kernel values, the pauses and the status poller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/macos/statuschecker/statuschecker.h"
#include "agent/macos/sysex/client.h"
#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "platform/sysctl/kernel_values.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"
#include "vlib/vlib/memory.h"
#include "vlib/vlib/network.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

class RunningConfigT;

// Limits of the tools the readings run.
inline constexpr std::chrono::seconds kHostToolLimit{60};
inline constexpr std::chrono::hours kIORegLimit{1};
// The pause before the second reading of the hardware addresses.
inline constexpr std::chrono::milliseconds kMacAddressRetryPause{2000};

// What the readings use of the system; an empty member takes the system's own.
struct HostInfoSources {
    vlib::command::Runner* runner = nullptr;  // uname, sw_vers, last, ioreg
    std::function<gostd::Result<std::string>()> hostname;
    vlib::vlib::InterfaceLister interfaces;
    vlib::context::Sleeper* sleeper = nullptr;
    const platform::sysctl::KernelValues* kernelValues = nullptr;
    std::function<gostd::Result<gostd::Time>()> lastShutdownTime;
    std::function<std::string()> cpuVendor;
    std::function<bool()> publicDNS;
    std::function<gostd::Result<statuschecker::CheckerStatus>()> platformStatus;
    vlib::command::Runner* defenderRunner = nullptr;  // Defender's client and its signature check
};

struct agentStatus {
    bool FullDiskAccessAgentStatus = false;

    friend bool operator==(const agentStatus&, const agentStatus&) = default;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&agentStatus::FullDiskAccessAgentStatus, "full_disk_access_agent_status");
    }
};

struct ResourceStats {
    vlib::vlib::MemoryStats Memory;
    std::vector<vlib::vlib::ProcessorStats> Processors;
    std::vector<vlib::vlib::VolumeStats> Volumes;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&ResourceStats::Memory, "memory", &ResourceStats::Processors, "processors,omitempty",
                                  &ResourceStats::Volumes, "volumes,omitempty");
    }
};

// The part of the record that only this platform fills; its keys come first in the JSON object.
struct platformHostInfo {
    std::string MacOSKernelVersion;
    std::string MacOSBuildVersion;
    sysex::SysextStatus SystemExtensionStatus;
    agentStatus AgentStatus;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&platformHostInfo::MacOSKernelVersion, "macos_kernel_version",
                                  &platformHostInfo::MacOSBuildVersion, "macos_build_version",
                                  &platformHostInfo::SystemExtensionStatus, "system_extension_status",
                                  &platformHostInfo::AgentStatus, "agent_status");
    }
};

// The readings that fill a host record; each fills its own fields of the record it is called on.
class HostInfoRetriever {
public:
    virtual ~HostInfoRetriever() = default;
    virtual void GetAgentInfo(std::uint32_t agentID) = 0;
    virtual void GetCpuVendor() = 0;
    virtual gostd::Result<void> GetDomainname() = 0;
    virtual gostd::Result<void> GetHostname() = 0;
    virtual void GetIPAddresses() = 0;
    virtual gostd::Result<void> GetLastShutdownTime() = 0;
    virtual gostd::Result<void> GetPlatformHostInfo() = 0;
    virtual gostd::Result<void> GetProductName() = 0;
    virtual void GetPublicDNS() = 0;
    virtual void GetSMBios() = 0;
    virtual void GetSenseID() = 0;
    virtual void GetTimeZone() = 0;
    virtual gostd::Result<void> GetVersion() = 0;
};

struct HostInfoT : platformHostInfo, HostInfoRetriever {
    std::uint32_t AgentID = 0;
    std::string AgentVer;
    std::string Arch;
    std::string DomainName;
    std::string GoOS;
    std::string Hostname;
    std::string IPV4Addr;
    std::optional<std::vector<std::string>> IPV4Addrs;  // none: never filled, written as null
    std::string MACAddr;
    std::optional<std::vector<std::string>> MACAddrs;
    std::uint32_t MajorVersion = 0;
    std::uint32_t MinorVersion = 0;
    std::uint32_t PatchVersion = 0;
    std::uint16_t ServicePackMajor = 0;
    std::uint16_t ServicePackMinor = 0;
    std::uint32_t NetSetupStatus = 0;
    std::string OsString;
    std::string TimeZone;
    std::int64_t UtcOffset = 0;
    std::uint64_t UptimeMinutes = 0;
    std::string LastShutdownTime;
    std::string CpuVendor;
    bool IsVirtual = false;
    std::string BiosSN;
    std::string SenseID;
    bool PublicDNS = false;
    agent::ResourceStats ResourceStats;

    // Not part of the record: where the readings look (null: the system). Never compared or coded.
    const HostInfoSources* Sources = nullptr;

    void GetAgentInfo(std::uint32_t agentID) override;
    void GetCpuVendor() override;
    gostd::Result<void> GetDomainname() override;
    gostd::Result<void> GetHostname() override;
    void GetIPAddresses() override;
    gostd::Result<void> GetLastShutdownTime() override;
    gostd::Result<void> GetPlatformHostInfo() override;
    gostd::Result<void> GetProductName() override;
    void GetPublicDNS() override;
    void GetSMBios() override;
    void GetSenseID() override;
    void GetTimeZone() override;
    gostd::Result<void> GetVersion() override;

    static constexpr auto jsonFields() {
        using T = HostInfoT;
        return vlib::json::fields(
            vlib::json::embed<platformHostInfo>(), &T::AgentID, "agent_id", &T::AgentVer, "agent_ver", &T::Arch, "arch",
            &T::DomainName, "domain_name,omitempty", &T::GoOS, "go_os", &T::Hostname, "hostname", &T::IPV4Addr,
            "ipv4_addr", &T::IPV4Addrs, "ipv4_addrs", &T::MACAddr, "mac_addr", &T::MACAddrs, "mac_addrs",
            &T::MajorVersion, "major_version", &T::MinorVersion, "minor_version", &T::PatchVersion, "patch_version",
            &T::ServicePackMajor, "service_pack_major", &T::ServicePackMinor, "service_pack_minor", &T::NetSetupStatus,
            "net_setup_status", &T::OsString, "os_string", &T::TimeZone, "time_zone", &T::UtcOffset, "utc_offset",
            &T::UptimeMinutes, "uptime_minutes", &T::LastShutdownTime, "last_shutdown_time,omitempty", &T::CpuVendor,
            "cpu_vendor", &T::IsVirtual, "is_vm", &T::BiosSN, "bios_sn", &T::SenseID, "sense_id", &T::PublicDNS,
            "public_dns", &T::ResourceStats, "resource_stats");
    }
};

// Every field, list and nested record equal (the extension status with all its fields, the
// isolation status included); `Sources` does not count.
bool hostInfoEqual(const HostInfoT& a, const HostInfoT& b);

// Fills the retriever's record for the running state: fails only for the version, the host name and
// the product name. Errors: "invalid running config", "invalid host info retriever".
gostd::Result<void> GetHostInfo(RunningConfigT* config, HostInfoRetriever* retriever);
// Refreshes the running state's own record: "unable to retrieve host information: %w".
gostd::Result<void> UpdateHostInfo(RunningConfigT& config);
// The survey's change test: true (and the running record replaced by `fresh`) when the two differ
// beyond uptime, resource figures and hardware addresses.
bool ReplaceHostInfo(RunningConfigT& config, const HostInfoT& fresh);

// A dotted version such as "14.2.1".
struct osVersionString {
    std::string text;

    // Fills each place in order from the component of the same position (0 when there are fewer);
    // the first component that is not a decimal unsigned 32-bit number ends it with the parser's
    // error, the remaining places untouched.
    gostd::Result<void> ParseUint32Components(const std::vector<std::uint32_t*>& places) const;
};

// True when the kernel value "kern.hv_vmm_present" reads 1; a failed reading is false with the
// error "sysctl kern.hv_vmm_present: <cause>".
gostd::Result<bool> is_virtual(const platform::sysctl::KernelValues& values = platform::sysctl::systemKernelValues());

// Memory into `stats` (volumes and processors are not collected here); every failure joins the
// error "GetResourceStats() failed: a; b; c". The record is filled in every case.
std::optional<gostd::Error> GetResourceStats(ResourceStats& stats);

// One registry entry of the class "IOPlatformExpertDevice".
struct ioPlatformExpertDevice {
    std::string IOPlatformSerialNumber;
    std::string IOPlatformUUID;
    std::string ManufacturerData;  // raw bytes
    std::string ModelData;
    std::string BoardIDData;
    // The data fields up to their first zero byte.
    std::string Manufacturer;
    std::string Model;
    std::string BoardID;
};

// The data bytes up to, not including, the first zero byte.
std::string cutAtZeroByte(std::string_view data);

// Runs `ioreg -a -rd1 -c IOPlatformExpertDevice` and decodes its first entry (no caching).
gostd::Result<ioPlatformExpertDevice> readIOPlatformExpertDevice(vlib::command::Runner& runner);

// The entry read once, by the first caller (others wait); the outcome, a failure included, is kept
// for the life of the object.
class PlatformExpertCache {
public:
    explicit PlatformExpertCache(vlib::command::Runner* runner = nullptr) : runner_(runner) {}
    gostd::Result<ioPlatformExpertDevice> get();

private:
    vlib::command::Runner* runner_;
    std::once_flag once_;
    std::optional<gostd::Result<ioPlatformExpertDevice>> result_;  // written once under once_
};

// The process's entry (the system's `ioreg`, read once per process).
gostd::Result<ioPlatformExpertDevice> getIOPlatformExpertDevice();

struct PlatformBIOS {
    std::string Manufacturer;
    std::string SerialNumber;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&PlatformBIOS::Manufacturer, "manufacturer", &PlatformBIOS::SerialNumber,
                                  "serial_number");
    }
};

struct PlatformComputerSystemProduct {
    std::string IdentifyingNumber;
    std::string Name;
    std::string Vendor;
    std::string UUID;
    static constexpr auto jsonFields() {
        using T = PlatformComputerSystemProduct;
        return vlib::json::fields(&T::IdentifyingNumber, "identifying_number,omitempty", &T::Name, "name,omitempty",
                                  &T::Vendor, "vendor,omitempty", &T::UUID, "uuid,omitempty");
    }
};

PlatformBIOS ToBIOS(const ioPlatformExpertDevice& device);
PlatformComputerSystemProduct ToComputerSystemProduct(const ioPlatformExpertDevice& device);

struct BiosReading {
    std::string manufacturer;
    std::string serialNumber;
    std::optional<gostd::Error> err;
};
// From the cached entry; empty values with its error when the reading failed.
BiosReading GetBios(PlatformExpertCache* cache = nullptr);
std::pair<PlatformComputerSystemProduct, std::optional<gostd::Error>> GetComputerSystemProduct(
    PlatformExpertCache* cache = nullptr);

struct macosHostnameInfo {
    std::string ComputerName;
    std::string LocalHostname;
    std::string Error;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&macosHostnameInfo::ComputerName, "computer_name", &macosHostnameInfo::LocalHostname,
                                  "local_hostname", &macosHostnameInfo::Error, "error,omitempty");
    }
};

// The daemon's computer name and local host name; a daemon-side failure travels in `Error`, a
// failure to reach the daemon is the result's error.
gostd::Result<macosHostnameInfo> getMacosHostnameInfo();

struct ConsoleLogin {
    std::string user;
    std::string loginTime;
};
// `last console`, parsed; a failure of the tool is returned.
gostd::Result<ConsoleLogin> getLastConsoleLogin(vlib::command::Runner* runner = nullptr);
// The first line of at least 6 fields whose second field is "console" and whose first is not
// "root": the user and fields 3 to 6. Empty when none qualifies.
ConsoleLogin parseLastConsoleOutput(std::string_view output);

}  // namespace tarvelon::agent

// Coded in the .cpp only (encoding.h).
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::HostInfoT>;
