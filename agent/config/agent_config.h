#pragma once

// The agent service's settings, `AgentConfigT`, kept as the property list "AgentConfig.plist" in
// the agent directory. The same file is the enrolment record that five other processes read, so
// every write replaces it whole (a temporary file in the same folder, fsync, rename): a reader, or
// a restart after a crash, never sees a cut file.
//
// The portal changes settings through `updateConfigParams`, which carries the same fields with the
// portal's JSON keys; `Merge` overlays either record on the current one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/autoruns.h"
#include "agent/config/registration_info.h"
#include "agent/config/survey_context.h"
#include "agent/host/host_info.h"
#include "agent/tasks/task_manager.h"
#include "platform/foundation/coding.h"
#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"
#include "vlib/osinfo/osinfo.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

struct SurveySources;

inline constexpr const char* kAgentVersion = "0.14.182";
inline constexpr const char* kConfigFileName = "AgentConfig.plist";
// Only so much of the property list is read; a longer file is cut there and then fails to decode.
inline constexpr std::int64_t kMaxConfigSize = 64 * 1024;
inline constexpr std::int64_t kMaxVersionLogSize = 8 * 1024 * 1024;

// The platform part of the record; it has no fields on this platform.
struct PlatformConfig {
    bool operator==(const PlatformConfig&) const = default;
};

// What `Merge` reads from its source. Both record shapes implement it.
class AgentConfig {
public:
    virtual ~AgentConfig() = default;
    virtual std::string GetAPIKey() const = 0;
    virtual std::string GetAPIUrl() const = 0;
    virtual std::string GetAccountKey() const = 0;
    virtual std::string GetAccountKeySha256() const = 0;
    virtual std::uint32_t GetAgentID() const = 0;
    virtual std::string GetAgentVersion() const = 0;
    virtual bool GetAllowHttp() const = 0;
    virtual std::int64_t GetAutorunProcessingDelay() const = 0;
    virtual bool GetConsole() const = 0;
    virtual std::string GetDailySurveyTime() const = 0;
    virtual std::uint32_t GetDebug() const = 0;
    virtual std::string GetDefaultAPIUrl() const = 0;
    virtual std::string GetDefaultNuvoUrl() const = 0;
    virtual bool GetDisableWatchdog() const = 0;
    virtual std::string GetNuvoUrl() const = 0;
    virtual bool GetForceRegistration() const = 0;
    virtual std::uint32_t GetForcedSurveyInterval() const = 0;
    virtual std::string GetHTTPPassword() const = 0;
    virtual std::string GetHTTPUsername() const = 0;
    virtual std::string GetHostUniqueId() const = 0;
    virtual std::uint32_t GetIntervalCheckNuvo() const = 0;
    virtual std::uint32_t GetIntervalGetTask() const = 0;
    virtual std::uint32_t GetIntervalRunSurvey() const = 0;
    virtual std::uint32_t GetNumFailedHTTPConnections() const = 0;
    virtual std::string GetOrganizationKey() const = 0;
    virtual PlatformConfig GetPlatformConfig() const = 0;
    virtual std::optional<bool> GetReadOnlyTasksEnabled() const = 0;
    virtual std::string GetOxaVersion() const = 0;
    virtual std::string GetScanID() const = 0;
    virtual std::string GetSiteKey() const = 0;
    virtual std::uint8_t GetSurveyVersion() const = 0;
    virtual std::string GetTags() const = 0;
    virtual bool GetTamperProtection() const = 0;
    virtual std::int64_t GetTurboModeDurationSeconds() const = 0;
    virtual std::optional<bool> GetTurboModeEnabled() const = 0;
    virtual std::string GetTurboModeExpiration() const = 0;
    virtual std::string GetType() const = 0;
    virtual std::string GetUUID() const = 0;
    virtual bool GetVerifyHashes() const = 0;
    virtual std::string GetVersionLog() const = 0;
};

// Every field, in one place for both record shapes: F(type, name).
#define TARVELON_AGENT_CONFIG_FIELDS(F)        \
    F(std::string, AccountKey)                 \
    F(std::uint32_t, AgentID)                  \
    F(std::string, AgentVersion)               \
    F(std::string, APIKey)                     \
    F(std::string, APIUrl)                     \
    F(std::string, NuvoUrl)                    \
    F(std::int64_t, AutorunProcessingDelay)    \
    F(std::string, DailySurveyTime)            \
    F(std::uint32_t, Debug)                    \
    F(std::string, DefaultAPIUrl)              \
    F(std::string, DefaultNuvoUrl)             \
    F(bool, DisableWatchdog)                   \
    F(std::uint32_t, ForcedSurveyInterval)     \
    F(std::string, HTTPPassword)               \
    F(std::string, HTTPUsername)               \
    F(std::uint32_t, IntervalGetTask)          \
    F(std::uint32_t, IntervalRunSurvey)        \
    F(std::uint32_t, IntervalCheckNuvo)        \
    F(std::uint32_t, NumFailedHTTPConnections) \
    F(std::string, OrganizationKey)            \
    F(std::string, OxaVersion)                 \
    F(std::string, ScanID)                     \
    F(std::string, SiteKey)                    \
    F(std::uint8_t, SurveyVersion)             \
    F(std::string, Tags)                       \
    F(bool, TamperProtection)                  \
    F(std::string, UUID)                       \
    F(std::string, Type)                       \
    F(bool, VerifyHashes)                      \
    F(bool, AllowHttp)                         \
    F(bool, Console)                           \
    F(std::string, HostUniqueId)               \
    F(bool, ForceRegistration)                 \
    F(std::string, AccountKeySha256)           \
    F(std::string, VersionLog)                 \
    F(std::int64_t, TurboModeDurationSeconds)  \
    F(std::string, TurboModeExpiration)

#define TARVELON_AGENT_CONFIG_MEMBER(type, name) type name{};
#define TARVELON_AGENT_CONFIG_GETTER(type, name) \
    type Get##name() const override { return name; }

// The agent's settings. A default-constructed record holds zero values (the form a decoded file
// starts from); `DefaultAgentConfig` gives the values the service starts with.
struct AgentConfigT final : AgentConfig {
    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_MEMBER)
    bool TurboModeEnabled = false;
    bool ReadOnlyTasksEnabled = false;

    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_GETTER)
    std::optional<bool> GetTurboModeEnabled() const override { return TurboModeEnabled; }
    std::optional<bool> GetReadOnlyTasksEnabled() const override { return ReadOnlyTasksEnabled; }
    PlatformConfig GetPlatformConfig() const override { return {}; }

    // Overlays the source on this record (none: nothing changes). Registers a taken API key as a
    // log secret and sets the survey's processing pause from a taken `AutorunProcessingDelay`.
    void Merge(const AgentConfig* source);
    bool SetVerifyHashes(bool value) { return VerifyHashes = value; }

    bool operator==(const AgentConfigT& other) const;

    // Property-list keys are the field names; every field is written.
    static platform::foundation::Value encodePlist(const AgentConfigT& config);
    static AgentConfigT decodePlist(const platform::foundation::Decoder& decoder);

    static constexpr auto jsonFields() {
        namespace json = vlib::json;
        using T = AgentConfigT;
        return json::fields(
            &T::AgentID, "agent_id", &T::AgentVersion, "agent_version", &T::APIUrl, "api_url", &T::NuvoUrl, "nuvo_url",
            &T::AutorunProcessingDelay, "autorun_processing_delay", &T::DailySurveyTime, "daily_survey_time", &T::Debug,
            "debug", &T::DefaultAPIUrl, "default_api_url", &T::DefaultNuvoUrl, "default_nuvo_url", &T::DisableWatchdog,
            "disable_watchdog", &T::ForcedSurveyInterval, "forced_survey_interval", &T::IntervalGetTask,
            "interval_get_task", &T::IntervalRunSurvey, "interval_run_survey", &T::IntervalCheckNuvo,
            "interval_check_nuvo", &T::NumFailedHTTPConnections, "num_failed_http_connections", &T::OrganizationKey,
            "organization_key", &T::OxaVersion, "oxa_version,omitempty", &T::SurveyVersion, "survey_version", &T::Tags,
            "tags", &T::TamperProtection, "tamper_protection", &T::UUID, "uuid,omitempty", &T::Type, "type",
            &T::VerifyHashes, "verify_hashes", &T::AllowHttp, "allow_http,omitempty", &T::Console, "console,omitempty",
            &T::HostUniqueId, "host_unique_id", &T::ForceRegistration, "force_registration", &T::AccountKeySha256,
            "account_key_sha256", &T::VersionLog, "version_log,omitempty", &T::TurboModeEnabled,
            "turbo_mode_enabled,omitempty", &T::TurboModeExpiration, "turbo_mode_expiration,omitempty",
            &T::ReadOnlyTasksEnabled, "read_only_tasks_enabled,omitempty");
    }
};

// The parameters through which the portal changes settings: the same fields, the portal's keys, and
// the two switches optional (absent is not false).
struct updateConfigParams final : AgentConfig {
    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_MEMBER)
    std::optional<bool> TurboModeEnabled;
    std::optional<bool> ReadOnlyTasksEnabled;

    TARVELON_AGENT_CONFIG_FIELDS(TARVELON_AGENT_CONFIG_GETTER)
    std::optional<bool> GetTurboModeEnabled() const override { return TurboModeEnabled; }
    std::optional<bool> GetReadOnlyTasksEnabled() const override { return ReadOnlyTasksEnabled; }
    PlatformConfig GetPlatformConfig() const override { return {}; }

    static constexpr auto jsonFields() {
        namespace json = vlib::json;
        using T = updateConfigParams;
        return json::fields(
            &T::AccountKey, "account_key,omitempty", &T::AgentID, "agent_id,omitempty", &T::APIKey, "api_key,omitempty",
            &T::APIUrl, "api_url,omitempty", &T::NuvoUrl, "nuvo_url,omitempty", &T::AutorunProcessingDelay,
            "autorun_processing_delay,omitempty", &T::DailySurveyTime, "daily_survey_time,omitempty", &T::Debug,
            "debug,omitempty", &T::DefaultAPIUrl, "default_api_url,omitempty", &T::DefaultNuvoUrl, "default_nuvo_url",
            &T::DisableWatchdog, "disable_watchdog", &T::ForcedSurveyInterval, "forced_survey_interval,omitempty",
            &T::IntervalGetTask, "interval_get_task,omitempty", &T::IntervalRunSurvey, "interval_run_survey,omitempty",
            &T::IntervalCheckNuvo, "interval_check_nuvo,omitempty", &T::NumFailedHTTPConnections,
            "num_failed_http_connections,omitempty", &T::OrganizationKey, "organization_key,omitempty", &T::OxaVersion,
            "oxa_version,omitempty", &T::SiteKey, "site_key,omitempty", &T::SurveyVersion, "survey_version,omitempty",
            &T::Tags, "tags,omitempty", &T::TamperProtection, "tamper_protection", &T::UUID, "uuid,omitempty", &T::Type,
            "type,omitempty", &T::VerifyHashes, "verify_hashes,omitempty", &T::AllowHttp, "allow_http,omitempty",
            &T::Console, "console,omitempty", &T::HostUniqueId, "host_unique_id", &T::ForceRegistration,
            "force_registration", &T::VersionLog, "version_log,omitempty", &T::TurboModeEnabled,
            "turbo_mode_enabled,omitempty", &T::TurboModeDurationSeconds, "turbo_mode_duration_seconds,omitempty",
            &T::ReadOnlyTasksEnabled, "read_only_tasks_enabled,omitempty");
    }
};

#undef TARVELON_AGENT_CONFIG_MEMBER
#undef TARVELON_AGENT_CONFIG_GETTER

class Portal;
struct PingData;
struct PongData;

// A whole number from 92 to 99: 92 plus a uniform draw below 8. The source returns a uniform draw
// below its argument; by default a generator seeded with the current time in nanoseconds.
using RandomSource = std::function<std::uint32_t(std::uint32_t bound)>;
std::uint32_t randomCount(const RandomSource& source = {});

// The values the service starts with, before the file is loaded.
AgentConfigT DefaultAgentConfig(const RandomSource& source = {});

// The record of the running service, passed by reference to every loop, task and survey. Its agent
// configuration is an immutable snapshot: the loop and the configuration-update task replace it
// whole under a small lock, other threads (check-in, background tasks) take a copy, so a reader
// never sees a record half written.
class RunningConfigT {
public:
    RunningConfigT();

    AgentConfigT Config() const;
    void SetConfig(AgentConfigT config);
    // Changes the configuration as one step: other writers wait, readers see before or after.
    void UpdateConfig(const std::function<void(AgentConfigT&)>& change);

    // Reads "AgentConfig.plist" of `RootDir` and merges it into this record ("fetch config").
    gostd::Result<void> Load();
    // Writes this record's configuration to "AgentConfig.plist" of `RootDir`.
    gostd::Result<void> persistAgentConfig() const;
    // Writes the given record to the same file (the configuration-update task).
    gostd::Result<void> writeConfig(const AgentConfigT& config) const;
    // Refreshes the file's "AgentVersion" key to this record's version; a failure is a warning.
    void platformInitialize() const;

    std::string ExeName;  // absolute path of the running executable
    std::string BinDir;   // its folder
    std::string RootDir;  // the agent directory
    std::string OSstring = "darwin";
    bool InitialSurvey = true;
    // The host record of pings and surveys (host_info.h); written by the loop's thread only.
    HostInfoT HostInfo;

    // The survey's memory and bookkeeping (survey.h); written by the loop's thread only.
    AutorunsT Autoruns;
    std::uint32_t SurveyCounterOverall = 0;    // survey runs so far
    std::uint32_t SurveyCounterSubmitted = 0;  // successful uploads
    std::string LastSurveyError;               // the last upload's failure, empty after a success
    bool LastSurveySubmitted = false;          // whether the last upload succeeded
    std::optional<std::vector<AgentFileT>> AgentFiles;
    // Counters handed to the next uploaded survey; nothing in the agent adds any.
    std::map<std::string, std::int64_t> AgentMetrics;
    // The current survey's cancellation, which the check-in thread trips.
    agent::SurveyContext SurveyContext;
    // Where surveys read and send (null: the system's own). Tests only.
    const SurveySources* SurveyCollaborators = nullptr;

    // Portal tasks (task_processing.cpp). Every task's result goes to `ResultHandler`, which by
    // default uploads it with `PutTask` when an API URL is configured and otherwise does nothing.
    using ResultHandlerFunc = std::function<gostd::Result<void>(RunningConfigT&, const TaskResultsT&)>;
    ResultHandlerFunc ResultHandler;

    // Takes the watched files of a ping reply: a known path keeps what the survey collected for it
    // (with the reply's id and digest), a new path is taken as found, a path left out is dropped.
    void ProcessMonitoredFiles(const std::vector<MonitoredFileT>& files);

    // The tasks of a ping reply, with the instants around the ping.
    void BuildAndProcessTasks(std::vector<TaskT> tasks, const gostd::Time& networkCallStart,
                              const gostd::Time& networkCallEnd);
    // Runs the list in order, then up to ten passes of the follow-on tasks their uploads delivered.
    void ProcessTasks(const std::vector<std::shared_ptr<TaskI>>& tasks);
    // Runs one task inline, or in the background when it is asynchronous or (with read-only tasks
    // enabled) read-only, and reports it.
    gostd::Result<void> ProcessAndSubmitTask(const std::shared_ptr<TaskI>& task);
    gostd::Result<void> ProcessAndSubmitTaskSync(TaskI& task);
    gostd::Result<void> ProcessAndSubmitTaskAsync(const std::shared_ptr<TaskI>& task);
    // Runs the handler; a failure or an exception becomes the status "failure" with its text.
    gostd::Result<void> ProcessTask(TaskI& task);
    // Hands the result to `ResultHandler` and counts a delivered one in the activity record.
    gostd::Result<void> SubmitTask(TaskI& task);
    // The standard upload: PUT <api>/tasks/<id>, follow-on tasks from the reply queued.
    gostd::Result<void> PutTask(const TaskResultsT& results);

    // Pauses of the portal requests made for tasks (null: real time). Tests only.
    vlib::context::Sleeper* RequestSleeper = nullptr;

    // Registration, verification and identity (registration.cpp). The loop's thread writes these.
    // The host identity sent with every registration and verification.
    agentIdentity Identity;
    // Where the identity's last boot time comes from (null: it stays the zero instant).
    std::shared_ptr<vlib::osinfo::BootTimeGetter> bootTimeGetter;
    // The portal client for the current credentials, rebuilt by `updatePortal`.
    std::shared_ptr<agent::Portal> Portal;
    // Pauses between registration attempts (null: real time). Tests only.
    vlib::context::Sleeper* RegistrationSleeper = nullptr;

    // Fills `Identity` from the configuration, the host record, the boot id and the boot-time
    // source; `DedupeToken` keeps its value.
    void establishIdentity();
    // HTTP Basic credentials from `AgentID` and `APIKey`, and a new `Portal` with them.
    void updatePortal();
    // False only when the portal refuses the credentials (HTTP 400, 401 or 403).
    bool verifyRegistration();
    // One registration exchange; on success `AgentID` and `APIKey` hold the portal's answer.
    gostd::Result<void> Register();
    // The command line's registration: two tries to register, two to write the file.
    gostd::Result<void> RegisterInstall();
    gostd::Result<RegistrationInfoT> getRegistrationInfo();
    void getBaseRegistrationInfo();
    // The service's registration: register, write the file, load it, rebuild the portal client;
    // every step runs even when the one before gave up.
    void registerLoop();
    void mustSucceed(const std::string& name, const std::function<gostd::Result<void>()>& operation, int attempts,
                     std::chrono::nanoseconds pause);
    void disableAndExit(const gostd::Error& error);
    // Repairs a configuration file that disagrees with the credentials in memory.
    void reconcileAgentConfig();

    // The ping (ping.cpp): the host record out, the portal's tasks and watched items back.
    gostd::Result<PongData> Ping(const PingData& data);

private:
    mutable std::mutex mutex_;  // guards config_ (the pointer; the record it names never changes)
    std::shared_ptr<const AgentConfigT> config_;
    // Serialises read-modify-write updates, so two writers never lose one another's change.
    std::mutex updateMutex_;

public:
    // Last: destroyed first, so background tasks end while the rest of the record still exists.
    agent::TaskManager TaskManager;
};

// The agent directory (under the root folder).
std::string agentDirectory();
// The folder (the agent directory when empty) joined with "AgentConfig.plist".
std::string configFile(const std::string& directory);

gostd::Result<AgentConfigT> readPlistConfigFromPath(const std::string& path);
gostd::Result<void> GetConfigFromPlist(RunningConfigT& config, const std::string& path);
// Reads the file of the source's `RootDir` and merges it into the target's configuration.
gostd::Result<void> LoadConfig(const RunningConfigT& source, RunningConfigT& target);
gostd::Result<void> writePlistConfigToPath(const AgentConfigT& config, const std::string& path);

// Sets the file's "AgentVersion" key, keeping every other key; writes only on a change.
gostd::Result<void> updateAgentVersionInPlist(const std::string& path, const std::string& version);

// The first configuration written by `configure` (with `config` already loaded and merged with the
// command's flags). An existing file only gets mode 0600 unless `force` is set.
gostd::Result<void> TryPersistInitialAgentConfig(RunningConfigT& config, bool force);
gostd::Result<void> writeFirstConfigToPlist(const RunningConfigT& config, const std::string& target,
                                            const std::string& source);
// The configuration template inside the application bundle.
std::string initialConfigTemplatePath();

// True when the running version is new, changed or unknown; then one line is appended to the
// version log. None: true.
bool VersionLog(const RunningConfigT* config);
std::string GetVersionLogPath();

// Key sets for validating a configuration update. A key map is a JSON object whose members are the
// declared keys: a nested object for a record-valued field, null for anything else.
std::string parseJsonTag(std::string_view tag);
std::vector<std::string> findKeyDiff(const vlib::json::Value& given, const vlib::json::Value& known);

namespace detail {
template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {
    using type = T;
};

template <class T>
struct embeddedBase;
template <class Base>
struct embeddedBase<vlib::json::Embedded<Base>> {
    using type = Base;
};
}  // namespace detail

// Adds the declared JSON keys of a record to `keys` (an embedded record's keys join the same map).
template <class T>
void getStructFieldJsonTags(vlib::json::Value& keys) {
    if (!keys.is_object()) keys = vlib::json::Value::object();
    if constexpr (vlib::json::Record<T>) {
        vlib::json::applyFields(
            [&](const auto&... entry) {
                (
                    [&](const auto& field) {
                        using Entry = std::decay_t<decltype(field)>;
                        if constexpr (requires { field.member; }) {
                            const std::string key = parseJsonTag(field.name);
                            if (key.empty()) return;
                            using Member = std::decay_t<decltype(std::declval<T&>().*(field.member))>;
                            using Inner = typename std::conditional_t<detail::isOptional<Member>::value,
                                                                      detail::isOptional<Member>,
                                                                      std::type_identity<Member>>::type;
                            vlib::json::Value nested;
                            if constexpr (vlib::json::Record<Inner>) getStructFieldJsonTags<Inner>(nested);
                            keys[key] = std::move(nested);
                        } else {
                            getStructFieldJsonTags<typename detail::embeddedBase<Entry>::type>(keys);
                        }
                    }(entry),
                    ...);
            },
            T::jsonFields());
    }
}

}  // namespace tarvelon::agent

template <>
struct tarvelon::platform::foundation::Codable<tarvelon::agent::AgentConfigT> {
    static tarvelon::agent::AgentConfigT decode(const Decoder& decoder) {
        return tarvelon::agent::AgentConfigT::decodePlist(decoder);
    }
    static Value encode(const tarvelon::agent::AgentConfigT& value) {
        return tarvelon::agent::AgentConfigT::encodePlist(value);
    }
};

// Coded in the .cpp only (encoding.h).
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::AgentConfigT>;
extern template struct tarvelon::vlib::json::Coder<tarvelon::agent::updateConfigParams>;
