#include "agent/portal/registration.h"

#include <algorithm>
#include <map>

#include "agent/bootid/bootid.h"
#include "agent/portal/endpoints.h"
#include "agent/portal/portal.h"
#include "agent/portal/portal_request.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "vlib/context/context.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace log = vlib::log;

namespace {

// Go's url.QueryEscape: unreserved bytes stay, a blank becomes "+", every other byte "%XX".
std::string registrationQueryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '_' || byte == '.' || byte == '~') {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0f]);
        }
    }
    return out;
}

}  // namespace

std::string agentIdentity::queryParams() const {
    // Go's url.Values.Encode: keys sorted, each key's values in the order added.
    std::map<std::string, std::vector<std::string>> values;
    values["dedupe_token"].push_back(DedupeToken);
    values["host_unique_id"].push_back(HostUuid);
    values["hostname"].push_back(Hostname);
    values["last_boot_time"].push_back(gostd::formatRFC3339(LastBootTime));
    if (MacAddrs) {
        for (const auto& address : *MacAddrs) values["mac_addresses[]"].push_back(address);
    }
    std::string query;
    for (const auto& [key, list] : values) {
        for (const auto& value : list) {
            if (!query.empty()) query.push_back('&');
            query += registrationQueryEscape(key);
            query.push_back('=');
            query += registrationQueryEscape(value);
        }
    }
    return query;
}

void RunningConfigT::establishIdentity() {
    const AgentConfigT config = Config();
    Identity.HostUuid = config.HostUniqueId;
    Identity.Hostname = HostInfo.Hostname;
    Identity.MacAddrs = HostInfo.MACAddrs;
    Identity.IsVM = HostInfo.IsVirtual;
    Identity.BiosSN = HostInfo.BiosSN;
    Identity.BootID = bootid::Get();
    if (bootTimeGetter) {
        log::Trace("retrieving last boot time");
        auto bootTime = bootTimeGetter->BootTime();
        if (bootTime) {
            Identity.LastBootTime = *bootTime;
        } else {
            log::Warnf("unable to retrieve last boot time: %v", bootTime.error());
            Identity.LastBootTime = gostd::Time{};
        }
    }
}

namespace {

constexpr const char* kRedacted = "[REDACTED]";

// The registration record as the log shows it: neither key in the clear, whatever the log writer
// knows of them.
std::string registrationLogText(RegistrationInfoT info) {
    info.AccountKey = kRedacted;
    if (!info.Agent.APIKey.empty()) info.Agent.APIKey = kRedacted;
    auto text = vlib::json::Marshal(info);
    return text ? *text : std::string();
}

}  // namespace

void RunningConfigT::updatePortal() {
    AgentConfigT updated;
    UpdateConfig([&](AgentConfigT& config) {
        config.HTTPUsername = std::to_string(config.AgentID);
        config.HTTPPassword = config.APIKey;
        updated = config;
    });
    Portal = std::make_shared<HttpPortal>(updated.HTTPUsername, updated.HTTPPassword, updated.APIUrl, updated.AllowHttp,
                                          RequestSleeper);
}

bool RunningConfigT::verifyRegistration() {
    const std::uint32_t agentID = Config().AgentID;
    log::Debugf("verifying agent#%d with portal", agentID);
    if (!Portal) updatePortal();
    auto valid = Portal->Verify(agentID, Identity);
    if (valid) return *valid;
    log::Warnf("unable to verify agent#%d with portal: %v", agentID, valid.error());
    if (const auto status = AsHTTPError(valid.error())) {
        if (status->StatusCode == 400 || status->StatusCode == 401 || status->StatusCode == 403) return false;
    }
    return true;
}

gostd::Result<RegistrationInfoT> RunningConfigT::getRegistrationInfo() {
    if (auto refreshed = UpdateHostInfo(*this); !refreshed) return gostd::Unexpected(refreshed.error());
    establishIdentity();
    const AgentConfigT config = Config();
    RegistrationInfoT info;
    info.Agent.ID = config.AgentID;
    info.Agent.APIKey = config.APIKey;
    info.Agent.Hostname = HostInfo.Hostname;
    info.Agent.MacAddrs = HostInfo.MACAddrs;
    info.Agent.OSMajor = HostInfo.MajorVersion;
    info.Agent.OSMinor = HostInfo.MinorVersion;
    info.Agent.OS = HostInfo.OsString;
    info.Agent.ServicePackMajor = HostInfo.ServicePackMajor;
    info.Agent.Tags = config.Tags;
    info.Agent.Version = kAgentVersion;
    info.Agent.HostUniqueId = config.HostUniqueId;
    info.Agent.Identity = Identity;
    info.AccountKey = config.AccountKey;
    info.OrganizationKey = config.OrganizationKey;
    return info;
}

gostd::Result<void> RunningConfigT::Register() {
    const auto start = std::chrono::steady_clock::now();
    const AgentConfigT config = Config();
    // The account key travels in the body: keep it out of every log line from here on.
    if (!config.AccountKey.empty()) log::GlobalRedactWriter().AddSecrets({config.AccountKey});

    log::Trace("preparing pre-registration info");
    auto info = getRegistrationInfo();
    if (!info) return gostd::Unexpected(gostd::Errorf("unable to prepare pre-registration info: %w", info.error()));

    log::Trace("formatting pre-registration info");
    auto body = vlib::json::Marshal(*info);
    if (!body) return gostd::Unexpected(gostd::Errorf("unable to format pre-registration info: %w", body.error()));
    log::Infof("registration data: %v", registrationLogText(*info));

    PostRequestT request;
    request.URL = endpoints::Register(config.APIUrl);
    request.Operation = "register";
    request.AllowHttp = config.AllowHttp;
    request.Sleeper = RequestSleeper;
    auto reply = request.PostRequest(*body, false);
    if (!reply) return gostd::Unexpected(reply.error());

    log::Trace("parsing registration info");
    RegistrationInfoT registered;
    if (auto decoded = vlib::json::Unmarshal(*reply, registered); !decoded) {
        return gostd::Unexpected(gostd::Errorf("unable to parse registration info: %w", decoded.error()));
    }
    if (registered.Agent.ID == 0) return gostd::Unexpected(gostd::Error("invalid agent ID"));
    if (registered.Agent.APIKey.empty()) return gostd::Unexpected(gostd::Error("invalid API key"));

    UpdateConfig([&](AgentConfigT& updated) {
        updated.AgentID = registered.Agent.ID;
        updated.APIKey = registered.Agent.APIKey;
    });
    log::GlobalRedactWriter().AddSecrets({registered.Agent.APIKey});
    log::Infof("registered agent#%d with portal in %s", registered.Agent.ID,
               gostd::formatDuration(std::chrono::steady_clock::now() - start));
    return {};
}

gostd::Result<void> retry(const std::string& name, const std::function<gostd::Result<void>()>& operation, int attempts,
                          std::chrono::nanoseconds pause, vlib::context::Sleeper& sleeper) {
    std::optional<gostd::Error> last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto done = operation();
        if (done) return {};
        last = done.error();
        log::Warnf("%s failed (%d/%d): %v", name, attempt, attempts, *last);
        if (attempt < attempts) sleeper.Sleep(vlib::context::Background(), pause);
    }
    if (!last) return {};
    return gostd::Unexpected(*last);
}

void RunningConfigT::mustSucceed(const std::string& name, const std::function<gostd::Result<void>()>& operation,
                                 int attempts, std::chrono::nanoseconds pause) {
    auto done = retry(name, operation, attempts, pause,
                      RegistrationSleeper ? *RegistrationSleeper : vlib::context::systemSleeper());
    if (done) return;
    log::Errorf("%s failed (%d/%d): max retries reached", name, attempts, attempts);
    disableAndExit(done.error());
}

void RunningConfigT::disableAndExit(const gostd::Error& error) {
    const gostd::Error wrapped = gostd::Errorf("unable to register agent: %w", error);
    const AgentConfigT config = Config();
    if (config.AgentID != 0 || !config.AccountKey.empty() || !config.OrganizationKey.empty()) {
        log::Logger()
            .Error()
            .Err(wrapped)
            .Uint("agent_id", config.AgentID)
            .Str("organization_key", config.OrganizationKey)
            .Msg("failed to register agent");
    } else {
        log::Error(wrapped);
    }
    // The agent keeps running: the caller goes on with its next step.
}

void RunningConfigT::registerLoop() {
    mustSucceed(
        "register agent", [this] { return Register(); }, kRegisterAttempts, kRegistrationPause);
    mustSucceed(
        "persist config", [this] { return persistAgentConfig(); }, kPersistAttempts, kRegistrationPause);
    mustSucceed(
        "fetch config", [this] { return Load(); }, kFetchAttempts, kRegistrationPause);
    updatePortal();
}

void RunningConfigT::getBaseRegistrationInfo() {
    if (auto refreshed = UpdateHostInfo(*this); !refreshed) log::Warn(refreshed.error());
    auto device = getIOPlatformExpertDevice();
    std::string hostUniqueId;
    if (device) {
        hostUniqueId = device->IOPlatformUUID;
    } else {
        log::Warnf("Error getting host_unique_id: %v", device.error());
    }
    UpdateConfig([&](AgentConfigT& config) { config.HostUniqueId = hostUniqueId; });
    bootTimeGetter = std::make_shared<systemBootTimeGetter>();
}

gostd::Result<void> RunningConfigT::RegisterInstall() {
    getBaseRegistrationInfo();
    vlib::context::Sleeper& sleeper = RegistrationSleeper ? *RegistrationSleeper : vlib::context::systemSleeper();
    if (auto registered = retry(
            "register agent", [this] { return Register(); }, kInstallAttempts, kInstallPause, sleeper);
        !registered) {
        return gostd::Unexpected(gostd::Errorf("unable to register agent with portal, max retries (%v) reached: %w",
                                               kInstallAttempts, registered.error()));
    }
    if (auto persisted = retry(
            "persist config", [this] { return persistAgentConfig(); }, kInstallAttempts, kInstallPause, sleeper);
        !persisted) {
        return gostd::Unexpected(gostd::Errorf("unable to persist agent configuration, max retries (%v) reached: %w",
                                               kInstallAttempts, persisted.error()));
    }
    return {};
}

gostd::Result<void> Register(const AgentConfigT* config) {
    RunningConfigT running;
    if (config) running.SetConfig(*config);
    if (auto loaded = running.Load(); !loaded) {
        return gostd::Unexpected(gostd::Errorf("unable to get configuration: %w", loaded.error()));
    }
    const AgentConfigT current = running.Config();
    if (current.AgentID != 0 && !current.APIKey.empty()) return {};
    return running.RegisterInstall();
}

void RunningConfigT::reconcileAgentConfig() {
    auto disk = readPlistConfigFromPath(configFile(RootDir));
    if (!disk) {
        log::Logger().Warn().Err(disk.error()).Msg("reconcile: unable to read on-disk config");
        return;
    }
    const AgentConfigT memory = Config();
    if (disk->AgentID == memory.AgentID && disk->APIKey == memory.APIKey) {
        log::Debug("reconcile: agent config already up-to-date");
        return;
    }
    if (disk->AgentID != memory.AgentID) {
        log::Logger()
            .Warn()
            .Uint("memory_agent_id", memory.AgentID)
            .Uint("disk_agent_id", disk->AgentID)
            .Msg("reconcile: stored Agent ID does not match");
    }
    if (disk->APIKey != memory.APIKey) log::Warn("reconcile: stored API Key does not match");

    if (!Portal) updatePortal();
    auto valid = Portal->Verify(memory.AgentID, Identity);
    if (!valid) {
        log::Logger()
            .Warn()
            .Err(valid.error())
            .Uint("agent_id", memory.AgentID)
            .Msg("reconcile: verify failed transiently, will retry next cycle");
        return;
    }
    if (*valid) {
        if (auto written = persistAgentConfig(); !written) {
            log::Logger()
                .Error()
                .Err(written.error())
                .Uint("agent_id", memory.AgentID)
                .Msg("reconcile: failed to write config");
        } else {
            log::Logger().Info().Uint("agent_id", memory.AgentID).Msg("reconcile: restored on-disk config from memory");
        }
        return;
    }
    log::Logger()
        .Warn()
        .Uint("agent_id", memory.AgentID)
        .Msg("reconcile: portal rejected memory creds, triggering re-registration");
    registerLoop();
}

}  // namespace tarvelon::agent
