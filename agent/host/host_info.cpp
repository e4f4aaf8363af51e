#include "agent/host/host_info.h"

#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <sstream>
#include <tuple>

#include "agent/config/agent_config.h"
#include "agent/host/firewall.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"
#include "platform/gostd/format.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "vlib/context/context.h"
#include "vlib/cpu/cpu.h"
#include "vlib/log/log.h"
#include "vlib/mdatp/mdatp.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/system.h"

namespace tarvelon::agent {

namespace fnd = platform::foundation;

namespace {

constexpr const char* kGoOS = "darwin";
constexpr const char* kArch = "amd64";
// The registry's failure texts embed the tool's output; it stays for the life of the process and
// goes into every survey's error list, so only its head is kept.
constexpr std::size_t kIORegOutputQuote = 4096;

const HostInfoSources& noSources() {
    static const HostInfoSources sources;
    return sources;
}

vlib::command::Runner& runnerOf(const HostInfoSources& sources) {
    return sources.runner ? *sources.runner : vlib::command::systemRunner();
}

gostd::Result<std::string> runTool(const HostInfoSources& sources, std::string_view program,
                                   std::vector<std::string> args) {
    return runnerOf(sources).ExecuteWithTimeout(kHostToolLimit, program, std::move(args));
}

bool sysextStatusEqual(const sysex::SysextStatus& a, const sysex::SysextStatus& b) {
    if (std::tie(a.ExtensionStatus, a.Version, a.BundleId, a.NetworkFilterPreauthorizationStatus, a.ErrorMessage,
                 a.FullDiskAccessEnabled, a.EdrEnabled, a.TamperProtectionEnabled) !=
        std::tie(b.ExtensionStatus, b.Version, b.BundleId, b.NetworkFilterPreauthorizationStatus, b.ErrorMessage,
                 b.FullDiskAccessEnabled, b.EdrEnabled, b.TamperProtectionEnabled)) {
        return false;
    }
    return a.HostIsolationStatus == b.HostIsolationStatus;
}

bool memoryEqual(const vlib::vlib::MemoryStats& a, const vlib::vlib::MemoryStats& b) {
    return std::tie(a.AvailableBytes, a.TotalBytes, a.RuntimeSys, a.RuntimeHeapAlloc, a.RuntimeHeapSys,
                    a.RuntimeHeapInuse, a.RuntimeHeapIdle, a.RuntimeHeapReleased, a.RuntimeStackInuse,
                    a.RuntimeStackSys, a.RuntimeGCSys, a.RuntimeOtherSys) ==
           std::tie(b.AvailableBytes, b.TotalBytes, b.RuntimeSys, b.RuntimeHeapAlloc, b.RuntimeHeapSys,
                    b.RuntimeHeapInuse, b.RuntimeHeapIdle, b.RuntimeHeapReleased, b.RuntimeStackInuse,
                    b.RuntimeStackSys, b.RuntimeGCSys, b.RuntimeOtherSys);
}

bool resourcesEqual(const ResourceStats& a, const ResourceStats& b) {
    if (!memoryEqual(a.Memory, b.Memory)) return false;
    if (a.Volumes.size() != b.Volumes.size() || a.Processors.size() != b.Processors.size()) return false;
    for (std::size_t i = 0; i < a.Volumes.size(); ++i) {
        const auto& x = a.Volumes[i];
        const auto& y = b.Volumes[i];
        if (std::tie(x.Path, x.TotalBytes, x.AvailableBytes) != std::tie(y.Path, y.TotalBytes, y.AvailableBytes)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.Processors.size(); ++i) {
        const auto& x = a.Processors[i];
        const auto& y = b.Processors[i];
        if (x.Name != y.Name || x.Threads.size() != y.Threads.size()) return false;
        for (std::size_t t = 0; t < x.Threads.size(); ++t) {
            const auto& p = x.Threads[t];
            const auto& q = y.Threads[t];
            if (std::tie(p.CurrentFrequency, p.MaxFrequency, p.Utilization) !=
                std::tie(q.CurrentFrequency, q.MaxFrequency, q.Utilization)) {
                return false;
            }
        }
    }
    return true;
}

std::string quoteHead(const std::string& output) {
    if (output.size() <= kIORegOutputQuote) return output;
    return output.substr(0, kIORegOutputQuote) + "...";
}

std::string stringMember(const fnd::Value& entry, std::string_view key, std::string_view kind) {
    const fnd::Value* value = entry.find(key);
    if (!value) return {};
    if (kind == "string") {
        if (value->kind() != fnd::Value::Kind::string) {
            throw std::runtime_error("value of \"" + std::string(key) + "\" is not a string");
        }
        return value->asString();
    }
    if (value->kind() != fnd::Value::Kind::data) {
        throw std::runtime_error("value of \"" + std::string(key) + "\" is not data");
    }
    const auto& bytes = value->asData();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- the readings ----

void HostInfoT::GetAgentInfo(std::uint32_t agentID) {
    AgentID = agentID;
    GoOS = kGoOS;
    Arch = kArch;
    AgentVer = kAgentVersion;
}

gostd::Result<void> HostInfoT::GetDomainname() { return {}; }

gostd::Result<void> HostInfoT::GetVersion() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    auto kernel = runTool(sources, "uname", {"-srm"});
    if (!kernel) return gostd::Unexpected(kernel.error());
    MacOSKernelVersion = *kernel;
    auto build = runTool(sources, "sw_vers", {"-buildVersion"});
    if (!build) return gostd::Unexpected(build.error());
    MacOSBuildVersion = *build;
    auto product = runTool(sources, "sw_vers", {"-productVersion"});
    if (!product) return gostd::Unexpected(product.error());
    return osVersionString{*product}.ParseUint32Components({&MajorVersion, &MinorVersion, &PatchVersion});
}

gostd::Result<void> HostInfoT::GetHostname() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    auto name = sources.hostname ? sources.hostname() : vlib::vlib::hostname();
    if (!name) return gostd::Unexpected(name.error());
    Hostname = name->substr(0, name->find('.'));
    return {};
}

void HostInfoT::GetIPAddresses() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    const vlib::vlib::InterfaceLister interfaces =
        sources.interfaces ? sources.interfaces : vlib::vlib::InterfaceLister(vlib::vlib::systemInterfaces);
    const auto local = vlib::vlib::GetLocalIPV4(interfaces);
    if (!local.primary.empty()) {
        IPV4Addr = local.primary;
        IPV4Addrs = local.all;
        MACAddr = vlib::vlib::GetMacAddr(local.primary, interfaces);
    }
    vlib::log::Trace("retrieving MAC addresses");
    vlib::context::Sleeper& sleeper = sources.sleeper ? *sources.sleeper : vlib::context::systemSleeper();
    // Two readings at most; a further pause would grow by a factor of 1.1.
    constexpr int kReadings = 2;
    std::chrono::duration<double, std::milli> pause = kMacAddressRetryPause;
    gostd::Result<std::vector<std::string>> addresses = vlib::vlib::GetMacAddrs(interfaces);
    for (int reading = 1; reading < kReadings && (!addresses || addresses->empty()); ++reading) {
        (void)sleeper.Sleep(vlib::context::Background(),
                            std::chrono::duration_cast<vlib::context::Clock::duration>(pause));
        pause *= 1.1;
        addresses = vlib::vlib::GetMacAddrs(interfaces);
    }
    if (!addresses) {
        vlib::log::Warnf("unable to retrieve MAC addresses: %v", addresses.error());
        return;
    }
    MACAddrs = *addresses;
    if (addresses->empty()) vlib::log::Warn("unable to retrieve MAC addresses: no MAC addresses found");
}

void HostInfoT::GetCpuVendor() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    CpuVendor = sources.cpuVendor ? sources.cpuVendor() : vlib::cpu::Vendor();
    const auto virtualHost =
        is_virtual(sources.kernelValues ? *sources.kernelValues : platform::sysctl::systemKernelValues());
    IsVirtual = virtualHost && *virtualHost;
}

void HostInfoT::GetTimeZone() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    TimeZone = local.tm_zone ? local.tm_zone : "";
    UtcOffset = local.tm_gmtoff;
}

void HostInfoT::GetSMBios() { BiosSN = kGoOS; }

void HostInfoT::GetSenseID() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    vlib::log::Debug("retrieving Defender machine identifier");
    vlib::mdatp::HealthStatus health;
    auto read = vlib::mdatp::GetHealth(
        health, sources.defenderRunner ? *sources.defenderRunner : vlib::command::systemRunner());
    if (!read) {
        if (!read.error().is(vlib::mdatp::ErrMdatpNotFound())) {
            vlib::log::Warnf("unable to retrieve Defender machine identifier: %v", read.error());
        }
        return;
    }
    if (!health.EdrMachineId.empty()) SenseID = health.EdrMachineId;
}

gostd::Result<void> HostInfoT::GetProductName() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    auto name = runTool(sources, "sw_vers", {"-productName"});
    if (!name) return gostd::Unexpected(name.error());
    auto version = runTool(sources, "sw_vers", {"-productVersion"});
    if (!version) return gostd::Unexpected(version.error());
    OsString = *name + " " + *version;
    return {};
}

gostd::Result<void> HostInfoT::GetLastShutdownTime() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    auto boot = sources.lastShutdownTime ? sources.lastShutdownTime() : vlib::vlib::getLastShutdownTime();
    if (!boot) return gostd::Unexpected(boot.error());
    LastShutdownTime = gostd::formatRFC3339(*boot);
    return {};
}

void HostInfoT::GetPublicDNS() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    PublicDNS = sources.publicDNS ? sources.publicDNS() : CheckPublicDNS(vlib::context::Background()).first;
}

gostd::Result<void> HostInfoT::GetPlatformHostInfo() {
    const HostInfoSources& sources = Sources ? *Sources : noSources();
    auto status = sources.platformStatus ? sources.platformStatus() : statuschecker::GetStatus();
    if (!status) return gostd::Unexpected(status.error());
    SystemExtensionStatus = status->Status;
    AgentStatus.FullDiskAccessAgentStatus = status->AgentFDA;
    return {};
}

// ---- the record as a whole ----

bool hostInfoEqual(const HostInfoT& a, const HostInfoT& b) {
    const auto fields = [](const HostInfoT& h) {
        return std::tie(h.MacOSKernelVersion, h.MacOSBuildVersion, h.AgentStatus, h.AgentID, h.AgentVer, h.Arch,
                        h.DomainName, h.GoOS, h.Hostname, h.IPV4Addr, h.IPV4Addrs, h.MACAddr, h.MACAddrs,
                        h.MajorVersion, h.MinorVersion, h.PatchVersion, h.ServicePackMajor, h.ServicePackMinor,
                        h.NetSetupStatus, h.OsString, h.TimeZone, h.UtcOffset, h.UptimeMinutes, h.LastShutdownTime,
                        h.CpuVendor, h.IsVirtual, h.BiosSN, h.SenseID, h.PublicDNS);
    };
    return fields(a) == fields(b) && sysextStatusEqual(a.SystemExtensionStatus, b.SystemExtensionStatus) &&
           resourcesEqual(a.ResourceStats, b.ResourceStats);
}

gostd::Result<void> GetHostInfo(RunningConfigT* config, HostInfoRetriever* retriever) {
    if (!config) return gostd::Unexpected(gostd::Error("invalid running config"));
    if (!retriever) return gostd::Unexpected(gostd::Error("invalid host info retriever"));

    retriever->GetAgentInfo(config->Config().AgentID);
    (void)retriever->GetDomainname();
    if (auto version = retriever->GetVersion(); !version) {
        return gostd::Unexpected(gostd::Errorf("unable to retrieve version: %w", version.error()));
    }
    if (auto name = retriever->GetHostname(); !name) {
        return gostd::Unexpected(gostd::Errorf("unable to retrieve hostname: %w", name.error()));
    }
    retriever->GetIPAddresses();
    retriever->GetCpuVendor();
    retriever->GetTimeZone();
    retriever->GetSMBios();
    retriever->GetSenseID();
    if (auto product = retriever->GetProductName(); !product) {
        return gostd::Unexpected(gostd::Errorf("unable to retrieve product name: %w", product.error()));
    }
    if (auto shutdown = retriever->GetLastShutdownTime(); !shutdown) {
        vlib::log::Warnf("unable to retrieve last shutdown time: %v", shutdown.error());
    }
    // The platform text is the running record's, not the one being filled.
    vlib::useragent::Initialize("Tarvelon-Agent", kAgentVersion, config->HostInfo.OsString);
    retriever->GetPublicDNS();
    if (auto platformInfo = retriever->GetPlatformHostInfo(); !platformInfo) {
        vlib::log::Warnf("unable to retrieve platform host info: %v", platformInfo.error());
    }
    return {};
}

gostd::Result<void> UpdateHostInfo(RunningConfigT& config) {
    vlib::log::Debug("retrieving host information");
    if (auto filled = GetHostInfo(&config, &config.HostInfo); !filled) {
        return gostd::Unexpected(gostd::Errorf("unable to retrieve host information: %w", filled.error()));
    }
    return {};
}

bool ReplaceHostInfo(RunningConfigT& config, const HostInfoT& fresh) {
    const auto cleared = [](HostInfoT record) {
        record.UptimeMinutes = 0;
        record.ResourceStats = {};
        record.MACAddr.clear();
        record.MACAddrs.reset();
        return record;
    };
    if (hostInfoEqual(cleared(fresh), cleared(config.HostInfo))) return false;
    const HostInfoSources* sources = config.HostInfo.Sources;
    config.HostInfo = fresh;
    config.HostInfo.Sources = sources;
    return true;
}

// ---- small readings ----

gostd::Result<void> osVersionString::ParseUint32Components(const std::vector<std::uint32_t*>& places) const {
    std::vector<std::string_view> components;
    std::string_view rest = text;
    while (true) {
        const auto dot = rest.find('.');
        components.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (i >= components.size()) {
            *places[i] = 0;
            continue;
        }
        const std::string_view component = components[i];
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(component.data(), component.data() + component.size(), value);
        if (component.empty() || error != std::errc() || end != component.data() + component.size()) {
            const char* reason = error == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
            return gostd::Unexpected(
                gostd::Errorf("strconv.ParseUint: parsing %q: %s", std::string(component), reason));
        }
        *places[i] = value;
    }
    return {};
}

gostd::Result<bool> is_virtual(const platform::sysctl::KernelValues& values) {
    constexpr const char* kName = "kern.hv_vmm_present";
    const auto bytes = values.valueByName(kName);
    int errnum = 0;
    if (!bytes) {
        errnum = bytes.error();
    } else if (bytes->size() != 4) {
        errnum = EIO;
    }
    if (errnum != 0) {
        return gostd::Unexpected(gostd::Errorf("sysctl %s: %w", kName, gostd::Error::fromErrno(errnum)));
    }
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>((*bytes)[i]);
    return value == 1;
}

std::optional<gostd::Error> GetResourceStats(ResourceStats& stats) {
    stats = {};
    std::vector<gostd::Error> failures;
    if (auto memory = vlib::vlib::SampleMemoryStats(stats.Memory)) failures.push_back(*memory);
    // Volume and processor figures are not collected on this platform.
    failures.push_back(gostd::Error("not implemented"));
    failures.push_back(gostd::Error("not implemented"));
    return vlib::vlib::multiError("GetResourceStats() failed: ", std::move(failures)).toError();
}

// ---- platform identity ----

std::string cutAtZeroByte(std::string_view data) { return std::string(data.substr(0, data.find('\0'))); }

gostd::Result<ioPlatformExpertDevice> readIOPlatformExpertDevice(vlib::command::Runner& runner) {
    const std::vector<std::string> args = {"-a", "-rd1", "-c", "IOPlatformExpertDevice"};
    auto output = runner.ExecuteWithTimeout(kIORegLimit, "ioreg", args);
    if (!output) return gostd::Unexpected(output.error());
    std::string joined;
    for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
    vlib::log::Tracef("parsing %s %s", "ioreg", joined);

    std::vector<ioPlatformExpertDevice> entries;
    try {
        const fnd::Value tree = fnd::parsePropertyList(*output);
        if (!tree.isArray()) throw std::runtime_error("property list is not an array");
        for (const fnd::Value& entry : tree.asArray()) {
            if (!entry.isObject()) throw std::runtime_error("array entry is not a dictionary");
            ioPlatformExpertDevice device;
            device.IOPlatformSerialNumber = stringMember(entry, "IOPlatformSerialNumber", "string");
            device.IOPlatformUUID = stringMember(entry, "IOPlatformUUID", "string");
            device.ManufacturerData = stringMember(entry, "manufacturer", "data");
            device.ModelData = stringMember(entry, "model", "data");
            device.BoardIDData = stringMember(entry, "board-id", "data");
            entries.push_back(std::move(device));
        }
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Errorf("unable to parse %s %s: %w: %s", "ioreg", joined,
                                               gostd::Error(error.what()), quoteHead(*output)));
    }
    if (entries.empty()) {
        return gostd::Unexpected(gostd::Error("no IOPlatformExpertDevice entries found in ioreg output"));
    }
    ioPlatformExpertDevice device = std::move(entries.front());
    device.BoardID = cutAtZeroByte(device.BoardIDData);
    device.Manufacturer = cutAtZeroByte(device.ManufacturerData);
    device.Model = cutAtZeroByte(device.ModelData);
    return device;
}

gostd::Result<ioPlatformExpertDevice> PlatformExpertCache::get() {
    std::call_once(
        once_, [this] { result_ = readIOPlatformExpertDevice(runner_ ? *runner_ : vlib::command::systemRunner()); });
    return *result_;
}

namespace {
PlatformExpertCache& processCache() {
    static PlatformExpertCache* const cache = new PlatformExpertCache;
    return *cache;
}
}  // namespace

gostd::Result<ioPlatformExpertDevice> getIOPlatformExpertDevice() { return processCache().get(); }

PlatformBIOS ToBIOS(const ioPlatformExpertDevice& device) {
    return {device.Manufacturer, device.IOPlatformSerialNumber};
}

PlatformComputerSystemProduct ToComputerSystemProduct(const ioPlatformExpertDevice& device) {
    return {device.BoardID, device.Model, device.Manufacturer, device.IOPlatformUUID};
}

BiosReading GetBios(PlatformExpertCache* cache) {
    auto device = (cache ? *cache : processCache()).get();
    if (!device) return {{}, {}, device.error()};
    const auto bios = ToBIOS(*device);
    return {bios.Manufacturer, bios.SerialNumber, std::nullopt};
}

std::pair<PlatformComputerSystemProduct, std::optional<gostd::Error>> GetComputerSystemProduct(
    PlatformExpertCache* cache) {
    auto device = (cache ? *cache : processCache()).get();
    if (!device) return {{}, device.error()};
    return {ToComputerSystemProduct(*device), std::nullopt};
}

// ---- host names and console login ----

gostd::Result<macosHostnameInfo> getMacosHostnameInfo() {
    auto client = sysex::NewSystemExtensionClient();
    if (!client) return gostd::Unexpected(client.error());
    auto reply = (*client)->GetHostnameInfo();
    (void)(*client)->Close();
    if (!reply) return gostd::Unexpected(reply.error());
    return macosHostnameInfo{reply->computer_name(), reply->local_hostname(), reply->error()};
}

gostd::Result<ConsoleLogin> getLastConsoleLogin(vlib::command::Runner* runner) {
    auto output =
        (runner ? *runner : vlib::command::systemRunner()).ExecuteWithTimeout(kHostToolLimit, "last", {"console"});
    if (!output) return gostd::Unexpected(output.error());
    return parseLastConsoleOutput(*output);
}

ConsoleLogin parseLastConsoleOutput(std::string_view output) {
    std::istringstream lines{std::string(output)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;) fields.push_back(field);
        if (fields.size() < 6 || fields[1] != "console" || fields[0] == "root") continue;
        return {fields[0], fields[2] + " " + fields[3] + " " + fields[4] + " " + fields[5]};
    }
    return {};
}

}  // namespace tarvelon::agent

template struct tarvelon::vlib::json::Coder<tarvelon::agent::HostInfoT>;
