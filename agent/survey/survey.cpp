#include "agent/survey/survey.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "agent/global/global.h"
#include "agent/tasks/files/file_info.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "vlib/btm/btm.h"
#include "vlib/bugsnag/crash_monitor.h"
#include "vlib/file/file.h"
#include "vlib/launchitem/launchitem.h"
#include "vlib/log/log.h"
#include "vlib/vlib/file_details.h"
#include "vlib/vlib/hashes.h"
#include "vlib/vlib/system.h"

namespace tarvelon::agent {

namespace log = vlib::log;
namespace mdatp = vlib::mdatp;
using gostd::Error;
using gostd::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAgentLogName = "TarvelonAgent.log";
constexpr const char* kUpdaterLogName = "TarvelonUpdater.log";
constexpr const char* kServiceAgentLogName = "com.tarvelon.TarvelonAgent.log";
constexpr const char* kServiceUpdaterLogName = "com.tarvelon.TarvelonUpdater.log";
constexpr const char* kDaemonLogPath = "/Library/Application Support/Tarvelon/TarvelonAgent/com.tarvelon.daemon.log";
constexpr const char* kMDMOverridesPath = "/Library/Application Support/com.apple.TCC/MDMOverrides.plist";
constexpr const char* kApplicationsFolder = "/Applications";

const SurveySources& sourcesOf(const RunningConfigT& config) {
    static const SurveySources none;
    return config.SurveyCollaborators ? *config.SurveyCollaborators : none;
}

vlib::command::Runner& runnerOf(const SurveySources& sources) {
    return sources.runner ? *sources.runner : vlib::command::systemRunner();
}

vlib::context::Sleeper& sleeperOf(const SurveySources& sources) {
    return sources.sleeper ? *sources.sleeper : vlib::context::systemSleeper();
}

ActivityRecord& activityOf(const SurveySources& sources) { return sources.activity ? *sources.activity : Activity(); }

std::string sinceText(Clock::time_point start) {
    return gostd::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void addError(SurveyStatsT& stats, const std::string& text) { stats.Errors.push_back(text); }

// ---- change steps -----------------------------------------------------------------------------

bool sameLaunchItems(const std::optional<LaunchItemList>& kept, const LaunchItemList& fresh) {
    const std::size_t keptSize = kept ? kept->size() : 0;
    if (keptSize != fresh.size()) return false;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (!(*kept)[i] || !fresh[i] || !(*kept)[i]->Equal(*fresh[i])) return false;
    }
    return true;
}

void launchItems(RunningConfigT& config, SurveyStatsT& stats, const SurveySources& sources) {
    vlib::command::Runner& runner = runnerOf(sources);
    vlib::context::Sleeper& sleeper = sleeperOf(sources);
    auto dump = vlib::btm::Dump(runner);
    if (!dump) {
        addError(stats, dump.error().text());
        stats.LaunchItemError = true;
        return;
    }
    auto built = vlib::launchitem::ItemsFromBTMOutput(
        *dump, [&sleeper] { global::DelayProcessing(sleeper); }, vlib::launchitem::Tools{&runner, &sleeper});
    for (const auto& err : built.Errors) {
        addError(stats, err.text());
        stats.LaunchItemError = true;
    }
    for (const auto& item : built.Items) {
        if (auto err = item->Err()) {
            addError(stats, err->text());
            stats.LaunchItemError = true;
        }
    }
    stats.LaunchItemCount = static_cast<std::int64_t>(built.Items.size());
    if (!sameLaunchItems(config.Autoruns.LaunchItems, built.Items)) {
        stats.LaunchItemChange = true;
        config.Autoruns.LaunchItems = std::move(built.Items);
    }
}

std::string thrownValue(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown exception";
    }
}

void firewall(RunningConfigT& config, SurveyStatsT& stats, const SurveySources& sources) {
    stats.FirewallStats = firewallStats{};
    try {
        agent::Firewall fresh = sources.firewall ? sources.firewall() : GetFirewall();
        if (auto joined = gostd::joinErrors(fresh.Errors)) {
            const bool notImplemented = std::any_of(fresh.Errors.begin(), fresh.Errors.end(), [](const Error& err) {
                return err.is(ErrFirewallNotImplemented());
            });
            if (notImplemented) return;
            addError(stats, joined->text());
            stats.FirewallStats->FirewallError = true;
        }
        const agent::Firewall* kept = config.Autoruns.Firewall ? &*config.Autoruns.Firewall : nullptr;
        if (!fresh.Equals(kept)) {
            stats.FirewallStats->FirewallChange = true;
            config.Autoruns.Firewall = std::move(fresh);
        }
    } catch (...) {
        // A fault in the step costs this step only; the stack says where it happened.
        const std::string stack = vlib::bugsnag::formatStack(vlib::bugsnag::captureStack(0));
        addError(stats, thrownValue(std::current_exception()) + ": " + stack);
        stats.FirewallStats->FirewallError = true;
    }
}

void serviceLogFileSizes(const RunningConfigT& config, SurveyStatsT& stats) {
    stats.ServiceAgentLogFileSize = getLogFileSize(config.RootDir, kServiceAgentLogName);
    stats.ServiceUpdaterLogFileSize = getLogFileSize(config.RootDir, kServiceUpdaterLogName);
}

void systemExtension(RunningConfigT& config, SurveyStatsT& stats, const SurveySources& sources) {
    systemExtensionStats group;
    auto status = sources.platformStatus ? sources.platformStatus() : statuschecker::GetStatus();
    if (!status) {
        group.SystemExtensionStatusError = status.error().text();
    } else {
        const sysex::SysextStatus* kept = config.Autoruns.SysextStatus ? &*config.Autoruns.SysextStatus : nullptr;
        if (!status->Status.Equals(kept)) {
            group.SystemExtensionStatusChange = true;
            config.Autoruns.SysextStatus = status->Status;
        }
    }
    stats.SystemExtensionStats = std::move(group);
}

void mdeReadiness(RunningConfigT& config, SurveyStatsT& stats, const SurveySources& sources) {
    mdeReadinessStats group;
    mdatp::ReadinessStatus readiness;
    mdatp::HealthStatus health;
    if (auto read = mdatp::GetReadinessAndHealth(readiness, health, runnerOf(sources)); !read) {
        group.MdeReadinessStatusError = read.error().text();
    } else {
        config.Autoruns.MdeHealth = std::move(health);
        if (!mdatp::Equals(config.Autoruns.MdeReadinessStatus, readiness)) {
            group.MdeReadinessStatusChange = true;
            config.Autoruns.MdeReadinessStatus = readiness;
        }
    }
    stats.MdeReadinessStats = std::move(group);
}

// The launch items, the firewall, the service logs, the extension status, Defender's readiness.
// False when the run was cancelled at one of its checkpoints.
bool getSurveyData(RunningConfigT& config, SurveyStatsT& stats, const SurveySources& sources) {
    auto start = Clock::now();
    launchItems(config, stats, sources);
    log::Debugf("surveyed launch items in %s", sinceText(start));
    if (SurveyCanceled(config)) return false;

    start = Clock::now();
    firewall(config, stats, sources);
    log::Debugf("surveyed firewall in %s", sinceText(start));
    if (SurveyCanceled(config)) return false;

    start = Clock::now();
    serviceLogFileSizes(config, stats);
    log::Debugf("surveyed service logs in %s", sinceText(start));
    if (SurveyCanceled(config)) return false;

    systemExtension(config, stats, sources);

    start = Clock::now();
    mdeReadiness(config, stats, sources);
    log::Debugf("surveyed Defender readiness in %s", sinceText(start));
    return true;
}

void surveyAgentFiles(RunningConfigT& config, SurveyStatsT& stats) {
    std::vector<AgentFileT> files;
    for (const char* name : kAgentFileNames) {
        AgentFileT file;
        file.File = joinPath(config.BinDir, name);
        FileInfoT info;
        info.Path = file.File;
        if (auto read = info.GetFileInfo(); !read) {
            file.Error = read.error().text();
        } else {
            file.SHA256 = info.SHA256;
        }
        files.push_back(std::move(file));
    }
    std::sort(files.begin(), files.end(), [](const AgentFileT& a, const AgentFileT& b) { return a.File < b.File; });

    stats.AgentFilesCount = static_cast<std::int64_t>(files.size());
    for (const auto& file : files) {
        if (file.Error.empty()) continue;
        addError(stats, file.Error);
        stats.AgentFilesError = true;
    }
    if (!config.AgentFiles || *config.AgentFiles != files) {
        stats.AgentFilesChange = true;
        config.AgentFiles = std::move(files);
    }
}

void getLogFileSizes(const RunningConfigT& config, SurveyStatsT& stats) {
    stats.AgentLogFileSize = getLogFileSize(config.RootDir, kAgentLogName);
    stats.UpdaterLogFileSize = getLogFileSize(config.RootDir, kUpdaterLogName);
}

}  // namespace

const Error& ErrFirewallNotImplemented() {
    static const Error error("firewall is not implemented");
    return error;
}

// ---- cancellation -----------------------------------------------------------------------------

void CreateSurveyContext(RunningConfigT& config) { config.SurveyContext.Create(); }
void CancelSurveyProcessing(RunningConfigT& config) { config.SurveyContext.Cancel(); }
bool SurveyCanceled(const RunningConfigT& config) { return config.SurveyContext.Canceled(); }

// ---- the run ----------------------------------------------------------------------------------

bool surveyForcedByInterval(const gostd::Time& lastUpload, std::uint32_t forcedInterval, std::uint32_t runInterval,
                            const gostd::Time& now) {
    if (forcedInterval <= 1) return true;
    if (lastUpload.isZero()) return true;
    // In 64 bits: two portal-set 32-bit values would wrap a 32-bit product.
    const std::uint64_t limit = std::uint64_t{forcedInterval} * std::uint64_t{runInterval};
    std::int64_t elapsed = now.unixSeconds - lastUpload.unixSeconds;
    if (now.nanoseconds < lastUpload.nanoseconds) --elapsed;
    return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= limit;
}

std::int64_t getLogFileSize(const std::string& folder, const std::string& name) {
    auto status = vlib::file::Stat(joinPath(folder, name));
    if (status) return status->size();
    if (!status.error().is(gostd::ErrorKind::notExist)) log::Warn(status.error().text());
    return -1;
}

std::string GetSurveyFormattedTimestamp() { return vlib::vlib::formatDetailTime(gostd::Time::now().inLocal()); }

SurveyStatsT Survey(RunningConfigT& config, bool forced) {
    const SurveySources& sources = sourcesOf(config);
    const AgentConfigT settings = config.Config();
    if (!forced) {
        forced = surveyForcedByInterval(activityOf(sources).Snapshot().SurveyUploadDate, settings.ForcedSurveyInterval,
                                        settings.IntervalRunSurvey, gostd::Time::now());
    }

    SurveyStatsT stats;
    stats.SurveyInitial = config.InitialSurvey;
    stats.SurveyCountOverall = config.SurveyCounterOverall;
    stats.SurveyCountPosted = config.SurveyCounterSubmitted;
    stats.SurveyLastError = config.LastSurveyError;
    stats.SurveyLastPosted = config.LastSurveySubmitted;
    stats.SurveyForced = forced;
    const auto collectionStart = Clock::now();

    if (!getSurveyData(config, stats, sources)) return stats;

    if (SurveyCanceled(config)) return stats;
    auto start = Clock::now();
    surveyAgentFiles(config, stats);
    log::Debugf("surveyed agent files in %s", sinceText(start));

    if (SurveyCanceled(config)) return stats;
    start = Clock::now();
    getLogFileSizes(config, stats);
    log::Debugf("surveyed agent logs in %s", sinceText(start));

    if (SurveyCanceled(config)) return stats;
    log::Debug("retrieving host information");
    HostInfoT fresh;
    fresh.Sources = config.HostInfo.Sources;
    if (auto read = GetHostInfo(&config, &fresh); !read) {
        addError(stats, gostd::Sprintf("unable to retrieve host information: %v", read.error()));
        stats.HostInfoError = true;
    } else if (ReplaceHostInfo(config, fresh)) {
        stats.HostInfoChange = true;
        config.establishIdentity();
    }

    stats.SurveyDuration = std::chrono::duration<double>(Clock::now() - collectionStart).count();
    stats.SurveyTime = GetSurveyFormattedTimestamp();
    stats.SurveyProcessingAccelerated = global::AcceleratedProcessing();
    return stats;
}

bool SendSurvey(const SurveyStatsT& stats) {
    if (stats.SurveyForced || !stats.SurveyLastPosted) return true;
    if (stats.HostInfoChange || stats.MonitoredDirectoriesChange || stats.LaunchItemChange || stats.AgentFilesChange) {
        return true;
    }
    if (stats.FirewallStats && stats.FirewallStats->FirewallChange) return true;
    if (stats.SystemExtensionStats && stats.SystemExtensionStats->SystemExtensionStatusChange) return true;
    return stats.MdeReadinessStats && stats.MdeReadinessStats->MdeReadinessStatusChange;
}

bool SurveyAndSend(RunningConfigT& config, bool forced) {
    // Every way out counts the run.
    struct RunCounter {
        RunningConfigT& config;
        ~RunCounter() { ++config.SurveyCounterOverall; }
    } counter{config};
    const std::uint32_t run = config.SurveyCounterOverall;
    log::Debugf("processing survey#%d", run);
    const auto start = Clock::now();

    SurveyStatsT stats = Survey(config, forced);
    if (SurveyCanceled(config)) {
        log::Infof("canceled survey#%d after %s", run, sinceText(start));
        return false;
    }
    if (!SendSurvey(stats)) {
        log::Infof("processed survey#%d in %s: no change detected", run, sinceText(start));
        return false;
    }
    log::Infof(
        stats.SurveyForced ? "processed survey#%d in %s: forced survey" : "processed survey#%d in %s: change detected",
        run, sinceText(start));

    const SurveyResultsT document = SurveyResults(config, stats);
    log::Debugf("submitting survey#%d to portal", run);
    auto submitted = SubmitSurvey(config, document, sourcesOf(config).upload);
    if (!submitted) {
        log::Errorf("unable to submit survey#%d to portal: %v", run, submitted.error());
        config.AgentMetrics = stats.Metrics;
    } else {
        activityOf(sourcesOf(config)).SurveyUploaded();
    }
    config.InitialSurvey = false;
    return submitted.has_value();
}

// ---- the document -----------------------------------------------------------------------------

SurveyResultsT SurveyResults(RunningConfigT& config, SurveyStatsT& stats) {
    stats.Metrics = std::move(config.AgentMetrics);
    config.AgentMetrics.clear();
    SurveyResultsT document = platformSurveyResults(config, stats);
    const std::string accountKey = config.Config().AccountKey;
    if (!accountKey.empty()) document.AgentConfig.AccountKeySha256 = sha256Hex(accountKey);
    return document;
}

Result<mdeStatus> getExtendedMDEStatus(const mdatp::HealthStatus& health, vlib::command::Runner& runner) {
    mdeStatus status;
    status.Health = health;
    if (auto read = mdatp::GetConfig(status.Config); !read) return gostd::Unexpected(read.error());
    if (auto read = mdatp::execAndUnmarshalJSON({"health", "--details", "antivirus"}, status.AntivirusHealth, runner);
        !read) {
        return gostd::Unexpected(read.error());
    }
    if (auto read = mdatp::execAndUnmarshalJSON({"threat", "policy", "list"}, status.ThreatPolicies, runner); !read) {
        return gostd::Unexpected(read.error());
    }
    if (auto read = mdatp::execAndUnmarshalJSON({"exclusion", "list"}, status.Exclusions, runner); !read) {
        return gostd::Unexpected(read.error());
    }
    return status;
}

SurveyResultsT platformSurveyResults(RunningConfigT& config, SurveyStatsT& stats) {
    const SurveySources& sources = sourcesOf(config);
    vlib::command::Runner& runner = runnerOf(sources);
    vlib::context::Sleeper& sleeper = sleeperOf(sources);
    SurveyResultsT document;

    // One registry reading behind both: a failed reading is listed twice.
    const BiosReading bios = GetBios(sources.platformExpert);
    if (bios.err) addError(stats, bios.err->text());
    document.Bios = PlatformBIOS{bios.manufacturer, bios.serialNumber};
    auto [product, productErr] = GetComputerSystemProduct(sources.platformExpert);
    if (productErr) addError(stats, productErr->text());
    document.ComputerSystemProduct = std::move(product);

    auto profiles = mdmprofiles::queryProfileAttributes(runner);
    if (profiles.err) {
        addError(stats, profiles.err->text());
    } else {
        stats.MDMProfilesCount = static_cast<std::int64_t>(profiles.profiles.size());
    }
    document.MdmConfigurationProfiles = std::move(profiles.profiles);

    ResourceStats resources;
    if (auto err = GetResourceStats(resources)) {
        addError(stats, err->text());
    } else {
        config.HostInfo.ResourceStats = std::move(resources);
    }

    auto ticks = sources.tickCount ? sources.tickCount() : vlib::vlib::GetTickCount64();
    config.HostInfo.UptimeMinutes = ticks ? *ticks / 60000 : 0;

    auto users = ds::Users(runner);
    if (users.err) addError(stats, users.err->text());
    document.Profiles = std::move(users.users);

    auto applications =
        survey::getInstalledApplications(platform::foundation::rootedPath(kApplicationsFolder), runner, sleeper);
    if (!applications) {
        addError(stats, applications.error().text());
    } else {
        document.InstalledApplications = std::move(*applications);
    }

    auto extensions = sysex::EnumerateSystemExtensionsPlist();
    if (extensions.err) addError(stats, extensions.err->text());
    document.InstalledSystemExtensions.ExtensionPolicies = std::move(extensions.policies);
    document.InstalledSystemExtensions.SystemExtensions = std::move(extensions.extensions);
    document.InstalledSystemExtensions.DeveloperMode = extensions.developerMode;

    auto security = securitystatus::GetStatus(runner);
    if (security.err) addError(stats, security.err->text());
    document.SystemSecurityStatus = std::move(security.status);

    auto enrolment = mdmprofiles::queryStatusAttributes(runner);
    if (enrolment.err) addError(stats, enrolment.err->text());
    document.MdmEnrollmentStatus = std::move(enrolment.status);

    if (auto size = vlib::file::Stat(platform::foundation::rootedPath(kDaemonLogPath))) {
        stats.ServiceDaemonLogFileSize = size->size();
    } else {
        addError(stats, size.error().text());
        stats.ServiceDaemonLogFileSize = 0;
    }

    const auto& readiness = config.Autoruns.MdeReadinessStatus;
    if (readiness && readiness->Installed) {
        auto extended = getExtendedMDEStatus(config.Autoruns.MdeHealth.value_or(mdatp::HealthStatus{}), runner);
        if (!extended) {
            addError(stats, extended.error().text());
        } else {
            document.MdeStatus = std::move(*extended);
        }
    }

    auto overrides = mdmoverrides::GetEntriesForFile(platform::foundation::rootedPath(kMDMOverridesPath));
    if (overrides) {
        document.MdmOverrides = std::move(*overrides);
    } else if (!overrides.error().is(gostd::ErrorKind::notExist)) {
        addError(stats, gostd::Sprintf("Unable to get MDMOverrides: %s", overrides.error()));
    }

    if (auto names = getMacosHostnameInfo()) {
        document.MacosHostnameInfo = std::move(*names);
    } else {
        addError(stats, gostd::Sprintf("Unable to get macOS hostname info: %s", names.error()));
    }

    if (auto login = getLastConsoleLogin(&runner)) {
        document.LastConsoleUser = login->user;
        document.LastConsoleLogin = login->loginTime;
    } else {
        addError(stats, gostd::Sprintf("Unable to get last console login: %s", login.error()));
    }

    document.AgentConfig = config.Config();
    document.OSInfo = config.HostInfo;
    document.Identity = config.Identity;
    document.AgentFiles = config.AgentFiles;
    document.SurveyStats = stats;
    document.MonitoredFiles = config.Autoruns.MonitoredFiles;
    document.MonitoredDirectories = config.Autoruns.MonitoredDirectories;
    document.Firewall = config.Autoruns.Firewall;
    document.LaunchItems = config.Autoruns.LaunchItems;
    document.AgentStatus = config.HostInfo.AgentStatus;
    document.SystemExtensionStatus = config.HostInfo.SystemExtensionStatus;
    document.MdeReadinessStatus = config.Autoruns.MdeReadinessStatus.value_or(mdatp::ReadinessStatus{});
    return document;
}

}  // namespace tarvelon::agent
