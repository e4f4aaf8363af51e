#include "agent/config/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <random>

#include "agent/global/global.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "platform/gostd/process.h"
#include "platform/gostd/time_format.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"
#include "vlib/registerconfig/registerconfig.h"
#include "vlib/settings/settings.h"
#include "vlib/version/version.h"

namespace tarvelon::agent {

namespace {

namespace fnd = platform::foundation;
namespace log = vlib::log;
namespace file = vlib::file;

constexpr const char* kAgentDirectory = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kTemplatePath = "/Applications/Tarvelon.app/Contents/Resources/AgentConfig.plist";

// The cause a write failure carries (Go's unwrapping of a path error), else the error itself.
gostd::Error unwrapped(const gostd::Error& error) { return error.causes().empty() ? error : error.causes().front(); }

// The file is replaced whole: the other processes that read it never see a cut record, and a crash
// in the middle leaves the previous file.
gostd::Result<void> replaceConfigFile(const std::string& path, std::string_view bytes) {
    try {
        fnd::writeFileAtomically(path, bytes, 0600);
    } catch (const fnd::FileError& error) {
        const gostd::Error cause = gostd::pathError("write", path, error.errorNumber());
        return gostd::Unexpected(gostd::Errorf("unable to update %s: %w", path, unwrapped(cause)));
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Errorf("unable to update %s: %w", path, gostd::Error(error.what())));
    }
    return {};
}

}  // namespace

// ---- the record -------------------------------------------------------------------------------

void AgentConfigT::Merge(const AgentConfig* source) {
    if (source == nullptr) return;
    auto text = [](std::string& field, std::string value) {
        if (!value.empty()) field = std::move(value);
    };
    auto number = [](auto& field, auto value) {
        if (value != 0) field = value;
    };
    auto flag = [](bool& field, bool value) {
        if (value) field = true;
    };

    text(AccountKey, source->GetAccountKey());
    text(AgentVersion, source->GetAgentVersion());
    const std::string apiKey = source->GetAPIKey();
    if (!apiKey.empty()) {
        APIKey = apiKey;
        log::GlobalRedactWriter().AddSecrets({apiKey});
    }
    text(APIUrl, source->GetAPIUrl());
    text(NuvoUrl, source->GetNuvoUrl());
    text(DailySurveyTime, source->GetDailySurveyTime());
    text(DefaultAPIUrl, source->GetDefaultAPIUrl());
    text(DefaultNuvoUrl, source->GetDefaultNuvoUrl());
    text(HTTPPassword, source->GetHTTPPassword());
    text(HTTPUsername, source->GetHTTPUsername());
    text(OrganizationKey, source->GetOrganizationKey());
    text(OxaVersion, source->GetOxaVersion());
    text(ScanID, source->GetScanID());
    text(SiteKey, source->GetSiteKey());
    text(Tags, source->GetTags());
    text(UUID, source->GetUUID());
    text(Type, source->GetType());
    text(TurboModeExpiration, source->GetTurboModeExpiration());

    number(AgentID, source->GetAgentID());
    const std::int64_t delay = source->GetAutorunProcessingDelay();
    if (delay != 0) {
        AutorunProcessingDelay = delay;
        global::SetProcessingPause(std::chrono::milliseconds(delay));
    }
    number(Debug, source->GetDebug());
    number(ForcedSurveyInterval, source->GetForcedSurveyInterval());
    number(IntervalGetTask, source->GetIntervalGetTask());
    number(IntervalRunSurvey, source->GetIntervalRunSurvey());
    number(IntervalCheckNuvo, source->GetIntervalCheckNuvo());
    number(NumFailedHTTPConnections, source->GetNumFailedHTTPConnections());
    number(SurveyVersion, source->GetSurveyVersion());

    flag(DisableWatchdog, source->GetDisableWatchdog());
    flag(TamperProtection, source->GetTamperProtection());
    flag(AllowHttp, source->GetAllowHttp());
    flag(Console, source->GetConsole());
    flag(ForceRegistration, source->GetForceRegistration());

    if (auto value = source->GetTurboModeEnabled()) TurboModeEnabled = *value;
    if (auto value = source->GetReadOnlyTasksEnabled()) ReadOnlyTasksEnabled = *value;

    VerifyHashes = VerifyHashes || source->GetVerifyHashes();
    // HostUniqueId, AccountKeySha256, VersionLog and TurboModeDurationSeconds are never taken.
}

bool AgentConfigT::operator==(const AgentConfigT& other) const {
#define TARVELON_AGENT_CONFIG_EQUAL(type, name) &&name == other.name
    return true TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_EQUAL) &&
           TurboModeEnabled == other.TurboModeEnabled && ReadOnlyTasksEnabled == other.ReadOnlyTasksEnabled;
#undef TARVELON_AGENT_CONFIG_EQUAL
}

fnd::Value AgentConfigT::encodePlist(const AgentConfigT& config) {
    fnd::Value record = fnd::Value::object();
#define TARVELON_AGENT_CONFIG_ENCODE(type, name) record.set(#name, fnd::encodeValue(config.name));
    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_ENCODE)
#undef TARVELON_AGENT_CONFIG_ENCODE
    record.set("TurboModeEnabled", fnd::Value(config.TurboModeEnabled));
    record.set("ReadOnlyTasksEnabled", fnd::Value(config.ReadOnlyTasksEnabled));
    return record;
}

AgentConfigT AgentConfigT::decodePlist(const fnd::Decoder& decoder) {
    const fnd::KeyedDecoder keyed = decoder.keyed();
    AgentConfigT config;
#define TARVELON_AGENT_CONFIG_DECODE(type, name) \
    if (keyed.contains(#name)) config.name = keyed.decode<type>(#name);
    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_DECODE)
#undef TARVELON_AGENT_CONFIG_DECODE
    if (keyed.contains("TurboModeEnabled")) config.TurboModeEnabled = keyed.decode<bool>("TurboModeEnabled");
    if (keyed.contains("ReadOnlyTasksEnabled")) {
        config.ReadOnlyTasksEnabled = keyed.decode<bool>("ReadOnlyTasksEnabled");
    }
    return config;
}

std::uint32_t randomCount(const RandomSource& source) {
    if (source) return 92 + source(8) % 8;
    static std::mutex mutex;  // guards generator
    static std::mt19937_64 generator(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    std::lock_guard lock(mutex);
    return 92 + static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint32_t>(0, 7)(generator));
}

AgentConfigT DefaultAgentConfig(const RandomSource& source) {
    const auto& settings = vlib::settings::Get();
    AgentConfigT config;
    config.AgentVersion = kAgentVersion;
    config.APIUrl = settings.portalAPIBaseURL;
    config.NuvoUrl = settings.checkInURL;
    config.AutorunProcessingDelay = global::kDefaultProcessingPause.count();
    config.ForcedSurveyInterval = randomCount(source);
    config.IntervalGetTask = 600;
    config.IntervalRunSurvey = 900;
    config.IntervalCheckNuvo = 30;
    config.SurveyVersion = 1;
    config.Type = "full";
    return config;
}

// ---- the running record -----------------------------------------------------------------------

RunningConfigT::RunningConfigT() : config_(std::make_shared<const AgentConfigT>()) {
    ResultHandler = [](RunningConfigT& config, const TaskResultsT& results) -> gostd::Result<void> {
        if (config.Config().APIUrl.empty()) return {};
        return config.PutTask(results);
    };
}

AgentConfigT RunningConfigT::Config() const {
    std::shared_ptr<const AgentConfigT> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = config_;
    }
    return *snapshot;
}

void RunningConfigT::SetConfig(AgentConfigT config) {
    auto replacement = std::make_shared<const AgentConfigT>(std::move(config));
    std::lock_guard lock(mutex_);
    config_ = std::move(replacement);
}

void RunningConfigT::UpdateConfig(const std::function<void(AgentConfigT&)>& change) {
    std::lock_guard update(updateMutex_);
    AgentConfigT config = Config();
    change(config);
    SetConfig(std::move(config));
}

gostd::Result<void> RunningConfigT::Load() { return LoadConfig(*this, *this); }

gostd::Result<void> RunningConfigT::persistAgentConfig() const {
    return writePlistConfigToPath(Config(), configFile(RootDir));
}

gostd::Result<void> RunningConfigT::writeConfig(const AgentConfigT& config) const {
    return writePlistConfigToPath(config, configFile(RootDir));
}

void RunningConfigT::platformInitialize() const {
    if (auto updated = updateAgentVersionInPlist(configFile(RootDir), Config().AgentVersion); !updated) {
        log::Warn(updated.error());
    }
}

// ---- the property list ------------------------------------------------------------------------

std::string agentDirectory() { return fnd::rootedPath(kAgentDirectory); }

std::string configFile(const std::string& directory) {
    return file::joinPath(directory.empty() ? agentDirectory() : directory, kConfigFileName);
}

gostd::Result<AgentConfigT> readPlistConfigFromPath(const std::string& path) {
    auto bytes = vlib::registerconfig::ReadConfigBytes(path);
    if (!bytes) return gostd::Unexpected(bytes.error());
    log::Tracef("parsing %s", path);
    try {
        return fnd::decodePropertyList<AgentConfigT>(*bytes);
    } catch (const std::exception& error) {
        // The decoder names keys and types only; the file's bytes hold the keys and stay out.
        return gostd::Unexpected(gostd::Errorf("unable to parse %s: %w", path, gostd::Error(error.what())));
    }
}

gostd::Result<void> GetConfigFromPlist(RunningConfigT& config, const std::string& path) {
    auto loaded = readPlistConfigFromPath(path);
    if (!loaded) return gostd::Unexpected(loaded.error());
    config.UpdateConfig([&](AgentConfigT& current) { current.Merge(&*loaded); });
    return {};
}

gostd::Result<void> LoadConfig(const RunningConfigT& source, RunningConfigT& target) {
    log::Debug("loading agent config from plist");
    if (auto loaded = GetConfigFromPlist(target, configFile(source.RootDir)); !loaded) {
        return gostd::Unexpected(gostd::Errorf("unable to load agent config from plist: %w", loaded.error()));
    }
    return {};
}

gostd::Result<void> writePlistConfigToPath(const AgentConfigT& config, const std::string& path) {
    auto written = [&]() -> gostd::Result<void> {
        log::Tracef("formatting %s", path);
        std::string bytes;
        try {
            bytes = fnd::encodePropertyList(config, fnd::PropertyListFormat::xml);
        } catch (const std::exception& error) {
            return gostd::Unexpected(gostd::Errorf("unable to format %s: %w", path, gostd::Error(error.what())));
        }
        log::Debugf("updating %s", path);
        return replaceConfigFile(path, bytes);
    }();
    vlib::bugsnag::Refresh();
    return written;
}

gostd::Result<void> updateAgentVersionInPlist(const std::string& path, const std::string& version) {
    auto bytes = vlib::registerconfig::ReadConfigBytes(path);
    if (!bytes) return gostd::Unexpected(bytes.error());
    log::Tracef("parsing %s", path);
    fnd::Value record;
    try {
        record = fnd::parsePropertyList(*bytes);
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Errorf("unable to parse %s: %w", path, gostd::Error(error.what())));
    }
    if (!record.isObject()) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse %s: %w", path, gostd::Error("the property list is not a dictionary")));
    }
    const fnd::Value* current = record.find("AgentVersion");
    if (current && current->kind() == fnd::Value::Kind::string && current->asString() == version) return {};

    bool replaced = false;
    for (auto& [key, value] : record.asObject()) {
        if (key == "AgentVersion") {
            value = fnd::Value(version);
            replaced = true;
        }
    }
    if (!replaced) record.set("AgentVersion", fnd::Value(version));
    log::Tracef("formatting %s", path);
    std::string updated;
    try {
        updated = fnd::writePropertyList(record, fnd::PropertyListFormat::xml);
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Errorf("unable to format %s: %w", path, gostd::Error(error.what())));
    }
    log::Tracef("updating %s", path);
    return replaceConfigFile(path, updated);
}

// ---- first configuration ----------------------------------------------------------------------

std::string initialConfigTemplatePath() { return fnd::rootedPath(kTemplatePath); }

gostd::Result<void> TryPersistInitialAgentConfig(RunningConfigT& config, bool force) {
    const std::string target = configFile(config.RootDir);
    std::string source = initialConfigTemplatePath();
    bool exists = true;
    if (auto info = file::Stat(target); !info) {
        if (info.error().is(gostd::ErrorKind::notExist)) {
            exists = false;
        } else {
            log::Warn(info.error());
        }
    }
    if (exists) {
        log::Debugf("chmod %s: %s", target, gostd::fileModeString(0600));
        if (::chmod(target.c_str(), 0600) != 0) {
            log::Warnf("unable to chmod %s: %v", target, gostd::Error::fromErrno(errno));
        }
        if (!force) return {};
        source = target;
    }
    return writeFirstConfigToPlist(config, target, source);
}

gostd::Result<void> writeFirstConfigToPlist(const RunningConfigT& config, const std::string& target,
                                            const std::string& source) {
    auto read = readPlistConfigFromPath(source);
    if (!read) return gostd::Unexpected(gostd::Errorf("failed to read plist at %s: %w", source, read.error()));
    AgentConfigT result = *read;
    const AgentConfigT merged = config.Config();
    const auto& settings = vlib::settings::Get();
    if (!merged.AccountKey.empty()) result.AccountKey = merged.AccountKey;
    if (!merged.OrganizationKey.empty()) result.OrganizationKey = merged.OrganizationKey;
    if (!merged.Tags.empty()) result.Tags = merged.Tags;
    result.APIUrl = merged.APIUrl.empty() ? settings.portalAPIBaseURL : merged.APIUrl;
    result.NuvoUrl = merged.NuvoUrl.empty() ? settings.checkInURL : merged.NuvoUrl;
    return writePlistConfigToPath(result, target);
}

// ---- version log ------------------------------------------------------------------------------

std::string GetVersionLogPath() { return agentDirectory() + "/version.log"; }

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

void removeMalformed(const std::string& path) {
    if (auto removed = file::Remove(path); !removed) log::Warn(removed.error());
}

}  // namespace

bool VersionLog(const RunningConfigT* config) {
    if (config == nullptr) return true;
    const AgentConfigT current = config->Config();
    const std::string& path = current.VersionLog;
    const std::string& version = current.AgentVersion;

    bool fresh = true;
    auto content = file::Read(path, kMaxVersionLogSize);
    if (!content) {
        if (content.error().is(gostd::ErrorKind::notExist)) {
            log::Trace(content.error());
        } else {
            log::Warn(content.error());
        }
    } else if (!content->empty()) {
        const auto lines = split(*content, '\n');
        if (lines.size() < 2) {
            removeMalformed(path);
        } else {
            const auto fields = split(lines[lines.size() - 2], ' ');
            if (fields.size() != 4) {
                removeMalformed(path);
            } else {
                const std::string previous = fields[1] + "." + fields[2] + "." + fields[3];
                const int order = vlib::version::compare(version, previous);
                if (order == 0) {
                    log::Debug("version has not changed");
                    fresh = false;
                } else if (order < 0) {
                    log::Logger()
                        .Warn()
                        .Str("previous_version", previous)
                        .Str("current_version", version)
                        .Msg("version has been rolled back");
                } else {
                    log::Infof("version has been upgraded from %s to %s", previous, version);
                }
            }
        }
    }
    if (fresh) {
        std::string line = gostd::formatRFC3339(gostd::Time::now().inLocal()) + " ";
        for (char c : version) line += c == '.' ? ' ' : c;
        line += "\n";
        if (auto appended = file::Append(path, line, 0644); !appended) log::Warn(appended.error());
    }
    return fresh;
}

// ---- key sets ---------------------------------------------------------------------------------

std::string parseJsonTag(std::string_view tag) {
    const std::string_view name = tag.substr(0, tag.find(','));
    if (name.empty() || name == "-") return {};
    return std::string(name);
}

std::vector<std::string> findKeyDiff(const vlib::json::Value& given, const vlib::json::Value& known) {
    std::vector<std::string> unknown;
    if (!given.is_object()) return unknown;
    for (const auto& [key, value] : given.items()) {
        const auto found = known.is_object() ? known.find(key) : known.end();
        if (!known.is_object() || found == known.end()) {
            unknown.push_back(key);
            continue;
        }
        if (value.is_object() && found->is_object()) {
            const auto nested = findKeyDiff(value, *found);
            unknown.insert(unknown.end(), nested.begin(), nested.end());
        }
    }
    return unknown;
}

}  // namespace tarvelon::agent

template struct tarvelon::vlib::json::Coder<tarvelon::agent::AgentConfigT>;
template struct tarvelon::vlib::json::Coder<tarvelon::agent::updateConfigParams>;
