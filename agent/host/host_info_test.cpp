#include "agent/host/host_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/config/agent_config.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"
#include "vlib/log/redact_writer.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::agent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace v1 = ::tarvelon::agent::darwin::v1;

class TableKernelValues final : public platform::sysctl::KernelValues {
public:
    tl::expected<std::string, int> value = std::string("\1\0\0\0", 4);
    tl::expected<std::string, int> valueByName(std::string_view name) const override {
        if (name != "kern.hv_vmm_present") return tl::unexpected(ENOENT);
        return value;
    }
};

vlib::vlib::Interface interfaceOf(int index, std::string name, std::vector<std::uint8_t> hardware,
                                  std::vector<std::string> addresses) {
    vlib::vlib::Interface interface {
        index, std::move(name), std::move(hardware), {}, 0, {}
    };
    for (const auto& address : addresses) interface.Addrs.push_back(vlib::vlib::InterfaceAddress::parse(address));
    return interface;
}

// A host whose tools, interfaces and services answer from tables.
class HostInfoReading : public ::testing::Test {
protected:
    HostInfoReading() {
        tools["uname -srm"] = std::string("Darwin 23.2.0 x86_64");
        tools["sw_vers -buildVersion"] = std::string("23C71");
        tools["sw_vers -productVersion"] = std::string("14.2.1");
        tools["sw_vers -productName"] = std::string("macOS");
        runner.setHandler([this](const vlib::command::Command& command) -> gostd::Result<std::string> {
            std::string line = command.program;
            for (const auto& arg : command.args) line += " " + arg;
            const auto found = tools.find(line);
            if (found == tools.end()) return gostd::Unexpected(gostd::Error("no tool " + line));
            return found->second;
        });
        interfaces = {interfaceOf(1, "lo0", {}, {"127.0.0.1/8"}),
                      interfaceOf(4, "en0", {0xaa, 0xbb, 0xcc, 0, 0, 1}, {"10.1.2.3/24"}),
                      interfaceOf(5, "en1", {0xaa, 0xbb, 0xcc, 0, 0, 2}, {"192.168.7.9/24"})};
        sources.runner = &runner;
        sources.defenderRunner = &defender;
        sources.hostname = [this]() -> gostd::Result<std::string> { return hostname; };
        sources.interfaces = [this]() -> gostd::Result<std::vector<vlib::vlib::Interface>> { return interfaces; };
        sources.sleeper = &sleeper;
        sources.kernelValues = &kernel;
        sources.lastShutdownTime = []() -> gostd::Result<gostd::Time> { return gostd::Time::fromUnix(1734000000); };
        sources.cpuVendor = [] { return std::string("GenuineIntel"); };
        sources.publicDNS = [] { return true; };
        sources.platformStatus = []() -> gostd::Result<statuschecker::CheckerStatus> {
            statuschecker::CheckerStatus status;
            status.Status.ExtensionStatus = "installed";
            status.Status.Version = "1.2.3";
            status.AgentFDA = true;
            return status;
        };
        config.UpdateConfig([](AgentConfigT& c) { c.AgentID = 4711; });
        record.Sources = &sources;
        // Another test of this executable may have left a secret in the process-wide redaction.
        vlib::log::GlobalRedactWriter().SetSecrets({});
    }

public:
    gostd::Result<void> read() { return GetHostInfo(&config, &record); }

    testing::TempRoot root;  // Defender is not installed under it
    std::map<std::string, gostd::Result<std::string>> tools;
    vlib::command::FakeRunner runner;
    vlib::command::FakeRunner defender;
    std::string hostname = "mac-mini.corp.example.com";
    std::vector<vlib::vlib::Interface> interfaces;
    vlib::context::FakeSleeper sleeper;
    TableKernelValues kernel;
    HostInfoSources sources;
    RunningConfigT config;
    HostInfoT record;
};

TEST_F(HostInfoReading, FillsEveryReadingAndNamesTheRunningPlatformInTheUserAgent) {
    config.HostInfo.OsString = "macOS 13.0";
    vlib::log::fakes::LogCapture log;
    ASSERT_TRUE(read()) << read().error().text();

    EXPECT_EQ(record.MacOSKernelVersion, "Darwin 23.2.0 x86_64");
    EXPECT_EQ(record.MacOSBuildVersion, "23C71");
    EXPECT_EQ(record.SystemExtensionStatus.ExtensionStatus, "installed");
    EXPECT_TRUE(record.AgentStatus.FullDiskAccessAgentStatus);
    EXPECT_EQ(record.AgentID, 4711u);
    EXPECT_EQ(record.AgentVer, "0.14.182");
    EXPECT_EQ(record.GoOS, "darwin");
    EXPECT_EQ(record.Arch, "amd64");
    EXPECT_EQ(record.Hostname, "mac-mini");
    EXPECT_EQ(record.IPV4Addr, "10.1.2.3");
    EXPECT_EQ(record.IPV4Addrs, (std::vector<std::string>{"10.1.2.3", "192.168.7.9"}));
    EXPECT_EQ(record.MACAddr, "aa:bb:cc:00:00:01");
    EXPECT_EQ(record.MACAddrs, (std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}));
    EXPECT_EQ(record.MajorVersion, 14u);
    EXPECT_EQ(record.MinorVersion, 2u);
    EXPECT_EQ(record.PatchVersion, 1u);
    EXPECT_EQ(record.OsString, "macOS 14.2.1");
    EXPECT_FALSE(record.TimeZone.empty());
    EXPECT_EQ(record.LastShutdownTime, gostd::formatRFC3339(gostd::Time::fromUnix(1734000000)));
    EXPECT_EQ(record.CpuVendor, "GenuineIntel");
    EXPECT_TRUE(record.IsVirtual);
    EXPECT_EQ(record.BiosSN, "darwin");
    EXPECT_EQ(record.SenseID, "");
    EXPECT_TRUE(record.PublicDNS);
    EXPECT_EQ(record.UptimeMinutes, 0u);
    EXPECT_TRUE(sleeper.pauses().empty());
    EXPECT_EQ(vlib::useragent::Get(), "Tarvelon-Agent/0.14.182 (macOS 13.0; amd64)");
    for (const auto& entry : log.entries()) EXPECT_THAT(entry, Not(HasSubstr("warn"))) << entry;
    for (const auto& call : runner.calls()) {
        ASSERT_TRUE(call.deadline);
        EXPECT_GT(*call.deadline - vlib::context::Clock::now(), std::chrono::seconds(50));
    }
}

TEST_F(HostInfoReading, OnlyVersionHostNameAndProductNameFailTheReading) {
    struct Case {
        std::string name;
        std::function<void(HostInfoReading&)> breakIt;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"uname", [](auto& t) { t.tools.erase("uname -srm"); }, "unable to retrieve version: no tool uname -srm"},
        {"build", [](auto& t) { t.tools.erase("sw_vers -buildVersion"); },
         "unable to retrieve version: no tool sw_vers -buildVersion"},
        {"component", [](auto& t) { t.tools["sw_vers -productVersion"] = std::string("14.x.1"); },
         "unable to retrieve version: strconv.ParseUint: parsing \"x\": invalid syntax"},
        {"hostname",
         [](auto& t) {
             t.sources.hostname = [] { return gostd::Result<std::string>(gostd::Unexpected(gostd::Error("no name"))); };
         },
         "unable to retrieve hostname: no name"},
        {"product", [](auto& t) { t.tools.erase("sw_vers -productName"); },
         "unable to retrieve product name: no tool sw_vers -productName"},
    };
    for (const auto& c : cases) {
        c.breakIt(*this);
        auto result = read();
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
        // Back to a working host for the next case.
        tools["uname -srm"] = std::string("Darwin 23.2.0 x86_64");
        tools["sw_vers -buildVersion"] = std::string("23C71");
        tools["sw_vers -productVersion"] = std::string("14.2.1");
        tools["sw_vers -productName"] = std::string("macOS");
        sources.hostname = [this]() -> gostd::Result<std::string> { return hostname; };
    }
    EXPECT_EQ(GetHostInfo(nullptr, &record).error().text(), "invalid running config");
    EXPECT_EQ(GetHostInfo(&config, nullptr).error().text(), "invalid host info retriever");
}

TEST_F(HostInfoReading, OtherReadingsOnlyWarn) {
    kernel.value = tl::unexpected(ENOENT);
    sources.lastShutdownTime = []() -> gostd::Result<gostd::Time> {
        return gostd::Unexpected(gostd::Error("invalid boot time"));
    };
    sources.platformStatus = []() -> gostd::Result<statuschecker::CheckerStatus> {
        return gostd::Unexpected(gostd::Error("statusChecker not initialized"));
    };
    record.SystemExtensionStatus.ExtensionStatus = "kept";
    vlib::log::fakes::LogCapture log;
    ASSERT_TRUE(read());
    EXPECT_FALSE(record.IsVirtual);
    EXPECT_EQ(record.LastShutdownTime, "");
    EXPECT_EQ(record.SystemExtensionStatus.ExtensionStatus, "kept");
    EXPECT_THAT(log.entries(), Contains("warn unable to retrieve last shutdown time: invalid boot time"));
    EXPECT_THAT(log.entries(), Contains("warn unable to retrieve platform host info: statusChecker not initialized"));
}

TEST_F(HostInfoReading, WithoutPrimaryAddressOnlyHardwareAddressesAreRead) {
    interfaces = {interfaceOf(1, "lo0", {}, {"127.0.0.1/8"}),
                  interfaceOf(4, "en0", {0xaa, 0xbb, 0xcc, 0, 0, 1}, {"fe80::1/64"})};
    ASSERT_TRUE(read());
    auto json = vlib::json::Marshal(record);
    ASSERT_TRUE(json);
    EXPECT_THAT(*json,
                HasSubstr(R"("ipv4_addr":"","ipv4_addrs":null,"mac_addr":"","mac_addrs":["aa:bb:cc:00:00:01"])"));
}

TEST_F(HostInfoReading, HardwareAddressesAreReadASecondTimeAfterTwoSeconds) {
    // Empty on the first reading, present after the pause.
    interfaces = {interfaceOf(4, "en0", {}, {"10.1.2.3/24"})};
    sleeper.setOnSleep([this](auto) { interfaces[0].HardwareAddr = {0xaa, 0xbb, 0xcc, 0, 0, 1}; });
    vlib::log::fakes::LogCapture log;
    ASSERT_TRUE(read());
    EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{std::chrono::milliseconds(2000)}));
    EXPECT_EQ(record.MACAddrs, (std::vector<std::string>{"aa:bb:cc:00:00:01"}));
    EXPECT_EQ(record.MACAddr, "");  // read before the pause

    // Empty twice: the warning, the empty list kept.
    HostInfoT second;
    second.Sources = &sources;
    sleeper.setOnSleep({});
    interfaces[0].HardwareAddr.clear();
    ASSERT_TRUE(GetHostInfo(&config, &second));
    EXPECT_EQ(sleeper.pauses().size(), 2u);
    EXPECT_EQ(second.MACAddrs, std::vector<std::string>{});
    EXPECT_THAT(log.entries(), Contains("warn unable to retrieve MAC addresses: no MAC addresses found"));

    // A failing listing twice: the failure's warning, the list never filled.
    HostInfoT third;
    third.Sources = &sources;
    sources.interfaces = []() -> gostd::Result<std::vector<vlib::vlib::Interface>> {
        return gostd::Unexpected(gostd::Error("route ip+net: no such network interface"));
    };
    ASSERT_TRUE(GetHostInfo(&config, &third));
    EXPECT_EQ(sleeper.pauses().size(), 3u);
    EXPECT_FALSE(third.MACAddrs);
    EXPECT_THAT(log.entries(),
                Contains("warn unable to retrieve MAC addresses: route ip+net: no such network interface"));
}

TEST(HostInfoRecord, VersionAndProductNameFromTheSystemVersionStandIn) {
    testing::TempRoot root;
    root.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                   R"(<key>ProductBuildVersion</key><string>23C71</string>)"
                   R"(<key>ProductName</key><string>macOS</string>)"
                   R"(<key>ProductVersion</key><string>14.2</string></dict></plist>)");
    root.makeDirectory("/usr/bin");
    std::filesystem::create_symlink(SW_VERS_TOOL, root("/usr/bin/sw_vers"));
    vlib::command::FakeRunner runner;
    runner.setHandler([&](const vlib::command::Command& command) {
        vlib::command::Command real = command;
        if (real.program == "sw_vers") real.program = root("/usr/bin/sw_vers");
        return vlib::command::systemRunner().Run(vlib::context::Background(), real);
    });
    HostInfoSources sources;
    sources.runner = &runner;
    HostInfoT record;
    record.Sources = &sources;
    ASSERT_TRUE(record.GetVersion());
    ASSERT_TRUE(record.GetProductName());
    EXPECT_THAT(record.MacOSKernelVersion, ::testing::StartsWith("Linux "));  // the system's own uname
    EXPECT_EQ(record.MacOSBuildVersion, "23C71");
    EXPECT_EQ(std::tie(record.MajorVersion, record.MinorVersion, record.PatchVersion), std::make_tuple(14u, 2u, 0u));
    EXPECT_EQ(record.OsString, "macOS 14.2");
}

TEST(HostInfoRecord, EmptyRecordWritesNullListsAndLeavesOutEmptyOptionalKeys) {
    const HostInfoT record;
    auto json = vlib::json::Marshal(record);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"macos_kernel_version":"","macos_build_version":"","system_extension_status":{"ext_status":"",)"
              R"("ext_version":"","ext_bundle_id":"","network_filter_preauthorization_status":"","error_message":"",)"
              R"("full_disk_access_enabled":false,"edr_enabled":false,"tamper_protection_enabled":false},)"
              R"("agent_status":{"full_disk_access_agent_status":false},"agent_id":0,"agent_ver":"","arch":"",)"
              R"("go_os":"","hostname":"","ipv4_addr":"","ipv4_addrs":null,"mac_addr":"","mac_addrs":null,)"
              R"("major_version":0,"minor_version":0,"patch_version":0,"service_pack_major":0,)"
              R"("service_pack_minor":0,"net_setup_status":0,"os_string":"","time_zone":"","utc_offset":0,)"
              R"("uptime_minutes":0,"cpu_vendor":"","is_vm":false,"bios_sn":"","sense_id":"","public_dns":false,)"
              R"("resource_stats":{"memory":{"available_bytes":0,"total_bytes":0,"runtime_sys_bytes":0,)"
              R"("runtime_heap_alloc_bytes":0,"runtime_heap_sys_bytes":0,"runtime_heap_inuse_bytes":0,)"
              R"("runtime_heap_idle_bytes":0,"runtime_heap_released_bytes":0,"runtime_stack_inuse_bytes":0,)"
              R"("runtime_stack_sys_bytes":0,"runtime_gc_sys_bytes":0,"runtime_other_sys_bytes":0}}})");
}

TEST(HostInfoRecord, FilledRecordWritesOptionalKeysInPlace) {
    HostInfoT record;
    record.DomainName = "corp";
    record.LastShutdownTime = "2024-12-12T10:40:00Z";
    record.IPV4Addrs = std::vector<std::string>{};
    record.ResourceStats.Volumes = {{"/", 100, 50}};
    auto json = vlib::json::Marshal(record);
    ASSERT_TRUE(json);
    EXPECT_THAT(*json, HasSubstr(R"("arch":"","domain_name":"corp","go_os":"")"));
    EXPECT_THAT(*json, HasSubstr(R"("ipv4_addrs":[],)"));
    EXPECT_THAT(*json, HasSubstr(R"("uptime_minutes":0,"last_shutdown_time":"2024-12-12T10:40:00Z","cpu_vendor")"));
    EXPECT_THAT(*json, HasSubstr(R"(},"volumes":[{"path":"/","total_bytes":100,"available_bytes":50}]}})"));
}

TEST(HostInfoRecord, VersionComponents) {
    struct Case {
        std::string text;
        std::uint32_t major, minor, patch;
        std::string error;
    };
    const Case cases[] = {
        {"14.2.1", 14, 2, 1, ""},
        {"14", 14, 0, 0, ""},
        {"13.6", 13, 6, 0, ""},
        {"10.15.7.9", 10, 15, 7, ""},
        {"4294967295.0.0", 4294967295u, 0, 0, ""},
        {"14.x.1", 14, 9, 9, "strconv.ParseUint: parsing \"x\": invalid syntax"},
        {"14..1", 14, 9, 9, "strconv.ParseUint: parsing \"\": invalid syntax"},
        {"-1.2", 9, 9, 9, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
        {"4294967296", 9, 9, 9, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
    };
    for (const auto& c : cases) {
        std::uint32_t major = 9, minor = 9, patch = 9;
        auto parsed = osVersionString{c.text}.ParseUint32Components({&major, &minor, &patch});
        EXPECT_EQ(parsed ? std::string() : parsed.error().text(), c.error) << c.text;
        EXPECT_EQ(std::tie(major, minor, patch), std::tie(c.major, c.minor, c.patch)) << c.text;
    }
}

TEST(HostInfoRecord, ReplaceIgnoresExactlyUptimeResourcesAndHardwareAddresses) {
    RunningConfigT config;
    config.HostInfo.Hostname = "mac";
    config.HostInfo.TimeZone = "CET";
    config.HostInfo.MACAddrs = std::vector<std::string>{"aa:bb:cc:00:00:01"};

    HostInfoT fresh = config.HostInfo;
    fresh.UptimeMinutes = 90;
    fresh.ResourceStats.Memory.RuntimeSys = 12345;
    fresh.MACAddr = "aa:bb:cc:00:00:09";
    fresh.MACAddrs = std::vector<std::string>{"aa:bb:cc:00:00:09"};
    EXPECT_FALSE(ReplaceHostInfo(config, fresh));
    EXPECT_EQ(config.HostInfo.MACAddrs, (std::vector<std::string>{"aa:bb:cc:00:00:01"}));

    const std::vector<std::pair<std::string, std::function<void(HostInfoT&)>>> changes = {
        {"zone", [](HostInfoT& h) { h.TimeZone = "CEST"; }},
        {"dns", [](HostInfoT& h) { h.PublicDNS = !h.PublicDNS; }},
        {"extension", [](HostInfoT& h) { h.SystemExtensionStatus.ExtensionStatus = "installed"; }},
        {"extension message", [](HostInfoT& h) { h.SystemExtensionStatus.ErrorMessage = "oops"; }},
        {"isolation", [](HostInfoT& h) { h.SystemExtensionStatus.HostIsolationStatus.emplace(); }},
        {"addresses", [](HostInfoT& h) { h.IPV4Addrs = std::vector<std::string>{}; }},
    };
    for (const auto& [name, change] : changes) {
        HostInfoT changed = config.HostInfo;
        change(changed);
        changed.MACAddr = "aa:bb:cc:00:00:07";
        EXPECT_TRUE(ReplaceHostInfo(config, changed)) << name;
        EXPECT_EQ(config.HostInfo.MACAddr, "aa:bb:cc:00:00:07") << name;  // replaced whole
        EXPECT_FALSE(ReplaceHostInfo(config, changed)) << name;
    }
}

TEST(HostInfoRecord, ResourceStatisticsAlwaysFailWithTheirText) {
    ResourceStats stats;
    stats.Volumes = {{"/old", 1, 1}};
    auto error = GetResourceStats(stats);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "GetResourceStats() failed: not implemented; not implemented; not implemented");
    EXPECT_TRUE(stats.Volumes.empty());
    EXPECT_TRUE(stats.Processors.empty());
    EXPECT_GT(stats.Memory.RuntimeSys, 0u);
}

TEST(HostInfoRecord, VirtualHostFromTheKernelValue) {
    TableKernelValues values;
    EXPECT_EQ(is_virtual(values), true);
    values.value = std::string("\0\0\0\0", 4);
    EXPECT_EQ(is_virtual(values), false);
    values.value = tl::unexpected(ENOENT);
    EXPECT_EQ(is_virtual(values).error().text(), "sysctl kern.hv_vmm_present: no such file or directory");
    values.value = std::string("\1", 1);
    EXPECT_FALSE(is_virtual(values));
}

// ---- platform identity ----

constexpr const char* kDeviceList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<array>
	<dict>
		<key>IOPlatformSerialNumber</key><string>C02XK0AAJG5J</string>
		<key>IOPlatformUUID</key><string>8E2C1D4A-1111-2222-3333-444455556666</string>
		<key>board-id</key><data>TWFjLTgyN0ZBQzU4QTg1RkUwMjQA</data>
		<key>manufacturer</key><data>QXBwbGUgSW5jLgA=</data>
		<key>model</key><data>TWFjQm9va1BybzE2LDEAanVuaw==</data>
	</dict>
</array>
</plist>
)";

TEST(PlatformIdentity, DecodesTheFirstEntryAndCutsDataAtTheZeroByte) {
    vlib::command::FakeRunner runner;
    runner.script(std::string(kDeviceList));
    PlatformExpertCache cache(&runner);
    auto device = cache.get();
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->BoardID, "Mac-827FAC58A85FE024");
    EXPECT_EQ(device->Manufacturer, "Apple Inc.");
    EXPECT_EQ(device->Model, "MacBookPro16,1");  // "\0junk" dropped
    EXPECT_EQ(device->ModelData, std::string("MacBookPro16,1\0junk", 19));

    auto product = vlib::json::Marshal(ToComputerSystemProduct(*device));
    EXPECT_EQ(*product, R"({"identifying_number":"Mac-827FAC58A85FE024","name":"MacBookPro16,1",)"
                        R"("vendor":"Apple Inc.","uuid":"8E2C1D4A-1111-2222-3333-444455556666"})");
    EXPECT_EQ(*vlib::json::Marshal(PlatformComputerSystemProduct{}), "{}");
    const auto bios = GetBios(&cache);
    EXPECT_EQ(bios.manufacturer, "Apple Inc.");
    EXPECT_EQ(bios.serialNumber, "C02XK0AAJG5J");
    EXPECT_FALSE(bios.err);

    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].command.String(), "ioreg -a -rd1 -c IOPlatformExpertDevice");
    EXPECT_GT(*runner.calls()[0].deadline - vlib::context::Clock::now(), std::chrono::minutes(59));
    EXPECT_EQ(cutAtZeroByte(std::string("\0a", 2)), "");
    EXPECT_EQ(cutAtZeroByte("abc"), "abc");
}

TEST(PlatformIdentity, FailuresHaveTheirTexts) {
    const std::string longOutput(5000, 'x');
    const std::vector<std::pair<gostd::Result<std::string>, std::string>> cases = {
        {gostd::Unexpected(gostd::Error("unable to execute ioreg: exit status 1")),
         "unable to execute ioreg: exit status 1"},
        {std::string("<plist version=\"1.0\"><array></array></plist>"),
         "no IOPlatformExpertDevice entries found in ioreg output"},
        {std::string("<plist version=\"1.0\"><dict></dict></plist>"),
         "unable to parse ioreg -a -rd1 -c IOPlatformExpertDevice: property list is not an array: "
         "<plist version=\"1.0\"><dict></dict></plist>"},
    };
    for (const auto& [output, text] : cases) {
        vlib::command::FakeRunner runner;
        runner.script(output);
        auto device = readIOPlatformExpertDevice(runner);
        ASSERT_FALSE(device) << text;
        EXPECT_EQ(device.error().text(), text);
    }
    vlib::command::FakeRunner runner;
    runner.script(longOutput);
    auto device = readIOPlatformExpertDevice(runner);
    ASSERT_FALSE(device);
    EXPECT_THAT(device.error().text(), HasSubstr(": " + std::string(4096, 'x') + "..."));
    EXPECT_THAT(device.error().text(), Not(HasSubstr(std::string(4097, 'x'))));
}

TEST(PlatformIdentity, RegistryIsReadOnceWhateverTheOutcomeAlsoForConcurrentCallers) {
    vlib::command::FakeRunner runner;
    std::atomic<int> runs = 0;
    runner.setHandler([&](const vlib::command::Command&) -> gostd::Result<std::string> {
        ++runs;
        std::this_thread::yield();
        return gostd::Unexpected(gostd::Error("ioreg failed"));
    });
    PlatformExpertCache cache(&runner);
    std::vector<std::jthread> callers;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            if (!cache.get()) ++failures;
        });
    }
    callers.clear();
    EXPECT_EQ(failures, 8);
    const auto bios = GetBios(&cache);
    EXPECT_EQ(bios.err->text(), "ioreg failed");
    EXPECT_EQ(bios.manufacturer, "");
    const auto [product, error] = GetComputerSystemProduct(&cache);
    EXPECT_EQ(error->text(), "ioreg failed");
    EXPECT_EQ(product.UUID, "");
    EXPECT_EQ(runs, 1);
}

TEST(PlatformIdentity, StandInPrintsTheFirmwareIdentityThatTheDecoderReadsBack) {
    testing::TempRoot root;
    root.writeFile("/sys/class/dmi/id/sys_vendor", "QEMU\n");
    root.writeFile("/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    root.writeFile("/sys/class/dmi/id/product_serial", "SN-0042\n");
    root.writeFile("/sys/class/dmi/id/product_uuid", "8e2c1d4a-1111-2222-3333-444455556666\n");
    // No board_name: an empty value, not a failure.
    root.makeDirectory("/usr/sbin");
    std::filesystem::create_symlink(IOREG_TOOL, root("/usr/sbin/ioreg"));

    vlib::command::FakeRunner runner;
    runner.setHandler([&](const vlib::command::Command& command) {
        vlib::command::Command real = command;
        real.program = root("/usr/sbin/ioreg");
        return vlib::command::systemRunner().Run(vlib::context::Background(), real);
    });
    auto device = readIOPlatformExpertDevice(runner);
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->Manufacturer, "QEMU");
    EXPECT_EQ(device->ManufacturerData, std::string("QEMU\0", 5));
    EXPECT_EQ(device->Model, "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(device->IOPlatformSerialNumber, "SN-0042");
    EXPECT_EQ(device->IOPlatformUUID, "8E2C1D4A-1111-2222-3333-444455556666");
    EXPECT_EQ(device->BoardID, "");
    EXPECT_EQ(device->BoardIDData, "");
}

// ---- daemon host names and console login ----

TEST(HostNames, DaemonErrorTravelsInTheRecordAndAMissingDaemonFails) {
    testing::TempRoot root;
    testing::FakeDaemon daemon;
    v1::GetHostnameInfoResponse reply;
    reply.set_computer_name("Anna's MacBook Pro");
    reply.set_local_hostname("Annas-MacBook-Pro");
    daemon.setReply("GetHostnameInfo", reply);
    auto info = getMacosHostnameInfo();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->ComputerName, "Anna's MacBook Pro");
    EXPECT_EQ(info->LocalHostname, "Annas-MacBook-Pro");
    EXPECT_EQ(*vlib::json::Marshal(*info),
              R"({"computer_name":"Anna's MacBook Pro","local_hostname":"Annas-MacBook-Pro"})");

    daemon.setError("GetHostnameInfo", "SCDynamicStore unavailable");
    info = getMacosHostnameInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Error, "SCDynamicStore unavailable");

    daemon.shutdown();
    info = getMacosHostnameInfo();
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().is(sysex::ErrGetHostnameInfo()));
}

TEST(ConsoleLogin, ParserTable) {
    struct Case {
        std::string output;
        std::string user, time;
    };
    const Case cases[] = {
        {"anna      console                   Tue Dec 10 08:12   still logged in\n"
         "anna      console                   Mon Dec  9 08:01 - 18:30  (10:29)\n\nwtmp begins Mon Dec  2\n",
         "anna", "Tue Dec 10 08:12"},
        {"root      console                   Tue Dec 10 08:12   still logged in\n"
         "bob       console                   Mon Dec  9 07:55 - 09:00  (01:05)\n",
         "bob", "Mon Dec 9 07:55"},
        {"root      console                   Tue Dec 10 08:12   still logged in\n\nwtmp begins Mon Dec  2\n", "", ""},
        {"anna      ttys000                   Tue Dec 10 08:12   still logged in\n", "", ""},
        {"anna console Tue Dec\n", "", ""},
        {"rooted    console                   Tue Dec 10 08:12\n", "rooted", "Tue Dec 10 08:12"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto login = parseLastConsoleOutput(c.output);
        EXPECT_EQ(login.user, c.user) << c.output;
        EXPECT_EQ(login.loginTime, c.time) << c.output;
    }
}

TEST(ConsoleLogin, RunsLastAndReturnsItsFailure) {
    vlib::command::FakeRunner runner;
    runner.script(std::string("carol     console                   Wed Dec 11 09:00   still logged in"));
    runner.script(gostd::Unexpected(gostd::Error("unable to execute /usr/bin/last console: exit status 1")));
    auto login = getLastConsoleLogin(&runner);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->user, "carol");
    EXPECT_EQ(runner.calls()[0].command.String(), "last console");
    EXPECT_EQ(getLastConsoleLogin(&runner).error().text(), "unable to execute /usr/bin/last console: exit status 1");
}

}  // namespace
}  // namespace tarvelon::agent
