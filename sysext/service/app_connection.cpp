#include "sysext/service/app_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include "common/labels/label_rule_extractor.h"
#include "common/locations/shared_locations.h"
#include "common/reporting/signal_handler.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/uuid.h"
#include "sysext/filter/filter_data_provider.h"
#include "sysext/support/locations.h"

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using common::TamperProtectionUserStatus;

namespace {

std::vector<es::es_event_type_t> types(std::initializer_list<int> numbers) {
    std::vector<es::es_event_type_t> result;
    for (const int number : numbers) result.push_back(static_cast<es::es_event_type_t>(number));
    return result;
}

std::string describe(const std::map<std::string, std::string>& map) {
    std::string text = "[";
    bool first = true;
    for (const auto& [name, hash] : map) {
        if (!first) text += ", ";
        first = false;
        text += "\"" + name + "\": \"" + hash + "\"";
    }
    return text + (map.empty() ? ":]" : "]");
}

std::string describeNames(const std::map<std::string, std::string>& map) {
    std::string text = "[";
    bool first = true;
    for (const auto& entry : map) {
        if (!first) text += ", ";
        first = false;
        text += "\"" + entry.first + "\"";
    }
    return text + "]";
}

platform::oslog::Logger appConnectionLogger() { return {"com.tarvelon.sysext", "app-connection"}; }

std::shared_ptr<EventManager> sharedEventManager() {
    // The shared manager lives for the whole process; the monitor only borrows it.
    return std::shared_ptr<EventManager>(&EventManager::shared(), [](EventManager*) {});
}

}  // namespace

const std::vector<es::es_event_type_t>& notifyEventTypes() {
    static const auto list = types({9, 15, 11, 112, 113, 22, 120, 146, 124, 125, 83, 122, 70, 27});
    return list;
}

const std::vector<es::es_event_type_t>& fileCreateEventTypes() {
    static const auto list = types({13});
    return list;
}

const std::vector<es::es_event_type_t>& earlyBootEventTypes() {
    static const auto list = types({128});
    return list;
}

es::SimulatedService& extensionEsApi() {
    static auto* service = new es::SimulatedService();
    return *service;
}

std::vector<fnd::URL> rulesetArchiveURLs(const std::map<std::string, std::string>& hashesByRuleset) {
    const fnd::URL folder = common::agentDirectory().appendingPathComponent("labels", true);
    std::vector<fnd::URL> urls;
    for (const auto& entry : hashesByRuleset) urls.push_back(folder.appendingPathComponent(entry.first + ".zip"));
    return urls;
}

void performEarlyBootActivation(es::EsApi& api) {
    const auto logger = appConnectionLogger();
    logger.log("Performing temporary early-boot activation");
    try {
        EventMonitor<DummyEventProcessor> monitor(api, std::make_shared<DummyEventProcessor>(), earlyBootEventTypes());
        monitor.deleteClient();
        monitor.eventHandler().finishStream();
    } catch (const std::exception& error) {
        logger.error("Early-boot activation failed: %{public}@", std::string(error.what()));
        return;
    }
    logger.log("Early-boot activation successful");
}

bool hasFullDiskAccess() {
    const platform::oslog::Logger logger(fnd::Bundle::main().bundleIdentifier().value_or(""), "full-disk-access");
    const std::string path = fnd::rootedPath("/Library/Preferences") + "/com.apple.TimeMachine.plist";
    logger.info("Bundle ID %s is checking for Full Disk Access",
                fnd::Bundle::main().bundleIdentifier().value_or("<unknown>"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (::access(path.c_str(), F_OK) == 0) {
            logger.info("Could not get file handle for com.apple.TimeMachine.plist; FDA is not enabled");
        } else {
            logger.info("File com.apple.TimeMachine.plist unexpectedly missing, FDA check failed");
        }
        return false;
    }
    char byte;
    ssize_t n;
    do {
        n = ::read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        logger.info("Failed to read from com.apple.TimeMachine.plist: %{public}s", std::string(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    logger.info("Successfully read from com.apple.TimeMachine.plist");
    ::close(fd);
    return true;
}

AppConnection::AppConnection(platform::xpc::Server& server) : AppConnection(server, Options{}) {}

AppConnection::AppConnection(platform::xpc::Server& server, Options options)
    : xpcServer_(server),
      api_(options.api ? *options.api : extensionEsApi()),
      eventManager_(options.eventManager ? std::move(options.eventManager) : sharedEventManager()),
      processFilter_(options.processFilter ? *options.processFilter : ProcessFilter::shared()),
      authOptions_(std::move(options.authOptions)),
      fileCoordinator_(options.fileCoordinator
                           ? std::move(options.fileCoordinator)
                           : std::make_shared<common::EventPayloadFileCoordinator>(
                                 common::EventPayloadFileCoordinator::LogType::edr,
                                 common::agentDirectory().appendingPathComponent("events", true), kPayloadStoreConfig)),
      eventExporter_(fileCoordinator_, std::move(options.exporterOptions)),
      self_(std::make_shared<AppConnection*>(this)) {
    if (options.registerSignalAction) registerSignalAction();
    xpcServer_.registerRoute(common::DaemonToExtension::checkFullDiskAccess(), [] { return hasFullDiskAccess(); });
    xpcServer_.registerAsyncRoute(common::DaemonToExtension::hostIsolationCommandChanged(),
                                  [](platform::xpc::Completion<void> done) {
                                      hostIsolationCommandChanged();
                                      done();
                                  });
    xpcServer_.registerRoute(common::DaemonToExtension::checkTamperProtection(),
                             [this] { return hasAuthEventMonitor(); });
}

AppConnection::~AppConnection() {
    self_.reset();
    std::lock_guard lock(mutex_);
    if (notifyEventMonitor_) notifyEventMonitor_->eventHandler().finishStream();
    if (authEventMonitor_) authEventMonitor_->eventHandler().finishStream();
}

void AppConnection::registerSignalAction() {
    const std::weak_ptr<AppConnection*> weak = self_;
    for (const int signal : {SIGINT, SIGTERM}) {
        common::SignalHandler::shared().registerAction(signal, "flush EDR events", [weak] {
            const auto self = weak.lock();
            if (!self) return;
            (*self)->flushEvents();
        });
    }
}

void AppConnection::registerRoutes() {
    namespace routes = common::DaemonToExtension;
    xpcServer_.registerRoute(routes::updateConfig(),
                             [this](const std::optional<common::EDRConfig>& config) { return updateConfig(config); });
    xpcServer_.registerAsyncRoute(routes::dumpEvents(),
                                  [this](const fnd::URL& url, platform::xpc::Completion<common::EventDumpResult> done) {
                                      done(dumpEvents(url));
                                  });
    xpcServer_.registerRoute(routes::setTamperProtectionUserStatus(), [this](const TamperProtectionUserStatus& status) {
        setTamperProtectionUserStatus(status);
    });
    xpcServer_.registerRoute(routes::getTamperProtectionStatus(), [this] { return getTamperProtectionStatus(); });
    xpcServer_.registerRoute(routes::setExtensionUpdateInProgress(),
                             [this](const bool& inProgress) { setExtensionUpdateInProgress(inProgress); });
    xpcServer_.registerAsyncRoute(routes::retrieveEventPayloads(),
                                  [this](const common::RetrieveEventPayloadsRequest& request,
                                         platform::xpc::Completion<std::vector<common::EventPayload>> done) {
                                      done(retrieveEventPayloads(request));
                                  });
    xpcServer_.registerAsyncRoute(routes::recordSyncResult(),
                                  [this](const common::SyncResult& result, platform::xpc::Completion<void> done) {
                                      recordSyncResult(result);
                                      done();
                                  });
}

// ---- start-up ----

void AppConnection::performStartupSubscribeCheck() {
    logger_.log("Performing startup subscribe check");
    std::optional<common::EDRConfig> saved;
    try {
        saved = common::EDRConfig::loadSaved();
    } catch (const std::exception& error) {
        logger_.error("Error loading saved EDR config: %{public}@", std::string(error.what()));
        performEarlyBootActivation(api_);
        return;
    }
    if (!saved) {
        performEarlyBootActivation(api_);
        return;
    }
    logger_.log("Starting with existing EDR config");
    try {
        applyConfig(saved, true);
        logger_.log("Successfully applied existing EDR config");
    } catch (const std::exception& error) {
        logger_.error("Error applying saved EDR config: %{public}@", std::string(error.what()));
    }
    if (!hasNotifyEventMonitor() && !hasAuthEventMonitor()) performEarlyBootActivation(api_);
}

// ---- configuration ----

void AppConnection::applyConfig(const std::optional<common::EDRConfig>& config, bool isStartup) {
    std::lock_guard lock(mutex_);
    const bool oldProcessData = edrConfig_ && edrConfig_->settings.enableProcessData;
    const bool newProcessData = config && config->settings.enableProcessData;
    const bool oldFileCreate = edrConfig_ && edrConfig_->settings.enableFileCreateEvents;
    const bool newFileCreate = config && config->settings.enableFileCreateEvents;

    // 1. Process data.
    logger_.log("apply new config: enableProcessData %{bool}d -> %{bool}d", oldProcessData, newProcessData);
    bool createdMonitor = false;
    if (!oldProcessData && newProcessData) {
        logger_.log("Creating event monitor and subscribing");
        notifyEventMonitor_ = std::make_unique<EventMonitor<EventManager>>(api_, eventManager_, notifyEventTypes());
        eventExporter_.monitoringStarted();
        createdMonitor = true;
    } else if (oldProcessData && !newProcessData) {
        logger_.log("Unsubscribing event monitor");
        if (notifyEventMonitor_) {
            notifyEventMonitor_->deleteClient();
            notifyEventMonitor_->eventHandler().finishStream();
            notifyEventMonitor_.reset();
        }
    }

    // 2. and 3. Label rules.
    const std::map<std::string, std::string> noHashes;
    logger_.log("apply new config: rule hashes %{public}s -> %{public}s",
                describe(edrConfig_ ? edrConfig_->labelHashesByRuleset : noHashes),
                describe(config ? config->labelHashesByRuleset : noHashes));
    if (config) {
        if (isStartup && config->legacyInlineLabelRules) {
            processFilter_.loadRules(config->legacyInlineLabelRules->processRules,
                                     config->legacyInlineLabelRules->createFileRules);
            loadedLabelHashes_ = config->labelHashesByRuleset;
        } else {
            try {
                if (auto rules = loadLabelRules(*config)) {
                    processFilter_.loadRules(std::move(rules->processRules), std::move(rules->createFileRules));
                    loadedLabelHashes_ = config->labelHashesByRuleset;
                }
            } catch (const std::exception& error) {
                logger_.error("Unable to load new rules: %{public}@", std::string(error.what()));
                loadedLabelHashes_.reset();
            }
        }
    }

    // 4. Installer analysis, handed over on a task of its own.
    std::optional<common::InstallerAnalyzerConfig> installerConfig;
    if (config) installerConfig = config->settings.installerAnalyzerConfig;
    std::thread([manager = eventManager_, installerConfig] {
        manager->setInstallerAnalyzerConfig(installerConfig);
    }).detach();

    // 5. File creation. A monitor made just now while file creation stays on subscribes at once;
    // otherwise it would receive no file-creation events until the setting changed.
    if (oldFileCreate != newFileCreate) {
        logger_.log("apply new config: enableFileCreateEvents %{bool}d -> %{bool}d", oldFileCreate, newFileCreate);
        if (notifyEventMonitor_) {
            if (newFileCreate) {
                notifyEventMonitor_->subscribe(fileCreateEventTypes());
            } else {
                notifyEventMonitor_->unsubscribe(fileCreateEventTypes());
            }
        }
    } else if (createdMonitor && newFileCreate) {
        notifyEventMonitor_->subscribe(fileCreateEventTypes());
    }

    // 6. and 7.
    edrConfig_ = config;
    applyTamperProtectionSettingsLocked();
}

std::optional<common::LabelRuleStore> AppConnection::loadLabelRules(const common::EDRConfig& config) {
    if (loadedLabelHashes_ && *loadedLabelHashes_ == config.labelHashesByRuleset) return std::nullopt;
    logger_.log("Loading rules for new label rulesets: %{public}s", describeNames(config.labelHashesByRuleset));
    common::LabelRuleStore all;
    const common::LabelRuleExtractor extractor;
    for (const auto& url : rulesetArchiveURLs(config.labelHashesByRuleset)) {
        const std::string bytes = fnd::readFile(url.path());
        auto rules = extractor.extractRules(bytes);
        for (auto& rule : rules.processRules) all.processRules.push_back(std::move(rule));
        for (auto& rule : rules.createFileRules) all.createFileRules.push_back(std::move(rule));
    }
    logger_.log("Loaded %ld total label rules from %ld rulesets",
                static_cast<long>(all.processRules.size() + all.createFileRules.size()),
                static_cast<long>(config.labelHashesByRuleset.size()));
    return all;
}

void AppConnection::applyTamperProtectionSettings() {
    std::lock_guard lock(mutex_);
    applyTamperProtectionSettingsLocked();
}

void AppConnection::applyTamperProtectionSettingsLocked() {
    const bool portal = edrConfig_ && edrConfig_->settings.enableTamperProtection;
    const bool current = authEventMonitor_ != nullptr;
    logger_.log("applyTamperProtectionSettings with user setting = %{public}s",
                std::string(common::text(tamperProtectionUserStatus_)));
    logger_.log("with portal setting = %{bool}d", portal);
    logger_.log("Tamper protection currently enabled? %{bool}d", current);
    bool desired;
    if (tamperProtectionUserStatus_ != TamperProtectionUserStatus::unspecified) {
        logger_.log("Using user-specified tamper protection status: %{public}s",
                    std::string(common::text(tamperProtectionUserStatus_)));
        desired = tamperProtectionUserStatus_ == TamperProtectionUserStatus::enabled;
    } else if (!edrConfig_) {
        logger_.log("No tamper protection setting specified by the user or the portal, setting it to false");
        desired = false;
    } else {
        desired = portal;
        logger_.log("Using tamper protection status from portal: %{bool}d", portal);
    }
    if (desired == current) {
        logger_.log("No change to tamper protection needed because it is already set to %{bool}d", current);
        return;
    }
    if (desired) {
        logger_.log("Enabling tamper protection for Tarvelon directories");
        authEventMonitor_ = makeAuthEventMonitor(api_, authOptions_);
    } else {
        logger_.log("Disabling tamper protection for Tarvelon directories");
        if (authEventMonitor_) {
            authEventMonitor_->deleteClient();
            authEventMonitor_->eventHandler().finishStream();
            authEventMonitor_.reset();
        }
    }
}

// ---- export ----

std::pair<std::vector<EventWrapperRef>, EventStats> AppConnection::takeAllEvents() {
    auto taken = eventManager_->takeEvents();
    std::lock_guard lock(mutex_);
    if (authEventMonitor_) {
        for (auto& event : authEventMonitor_->processor().drainBlockedEvents()) taken.first.push_back(std::move(event));
    }
    return taken;
}

void AppConnection::exportEvents(const std::optional<common::EDRConfig>& config,
                                 const std::optional<common::SIEMMetrics>& logMetrics) {
    std::optional<common::EDRConfig> used;
    {
        std::lock_guard lock(mutex_);
        if (notifyEventMonitor_) used = config ? config : edrConfig_;
    }
    if (!used) {
        logger_.log("Event export was requested but event monitoring is not active");
        return;
    }
    auto [events, stats] = takeAllEvents();
    stats.analysis.logEventMetrics = logMetrics;
    eventExporter_.exportEvents(events, *used, stats);
}

void AppConnection::flushEvents() {
    logger_.log("Received SIGTERM! Flushing queued events...");
    try {
        exportEvents(std::nullopt, std::nullopt);
    } catch (const std::exception& error) {
        logger_.error("Flushing queued events failed: %{public}@", std::string(error.what()));
    }
}

// ---- routes ----

common::UpdateConfigResult AppConnection::updateConfig(const std::optional<common::EDRConfig>& config) {
    logger_.log("Receiving new config from daemon");
    try {
        applyConfig(config, false);
        return common::UpdateConfigResult::success();
    } catch (const common::UpdateConfigFailure& failure) {
        return common::UpdateConfigResult::failed(failure.value());
    } catch (const std::exception&) {
        return common::UpdateConfigResult::failed(common::UpdateConfigError::unknown);
    }
}

common::EventDumpResult AppConnection::dumpEvents(const fnd::URL& url) {
    if (!hasNotifyEventMonitor()) {
        logger_.error("Attempted to dump events but event monitoring is not active");
        return common::EventDumpResult::failed(common::EventDumpError::monitoringNotActive);
    }
    const std::string target = url.path();
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
        logger_.error("Attempted to dump events but target file already exists");
        return common::EventDumpResult::failed(common::EventDumpError::fileAlreadyExists);
    }
    auto events = takeAllEvents().first;
    // Written beside the target under a fresh name, then linked into place: a link never replaces
    // a file that appeared at the target meanwhile.
    const auto slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const std::string temporary = folder + "/.dump-" + fnd::randomUUIDSource()();
    try {
        writeEvents(events, fnd::URL::fileURL(temporary));
        if (::link(temporary.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(temporary.c_str());
            if (error == EEXIST) {
                logger_.error("Attempted to dump events but target file already exists");
                return common::EventDumpResult::failed(common::EventDumpError::fileAlreadyExists);
            }
            throw std::runtime_error(std::string("cannot create ") + target + ": " + std::strerror(error));
        }
        ::unlink(temporary.c_str());
    } catch (const std::exception& error) {
        ::unlink(temporary.c_str());
        logger_.error("Failed to dump events: %{public}@", std::string(error.what()));
        return common::EventDumpResult::failed(common::EventDumpError::unableToWriteEvents);
    }
    return common::EventDumpResult::success();
}

void AppConnection::setTamperProtectionUserStatus(TamperProtectionUserStatus status) {
    std::lock_guard lock(mutex_);
    if (status == tamperProtectionUserStatus_) {
        logger_.log(
            "Received request to set user tamper protection status to %{public}s, but it is already set to that",
            std::string(common::text(status)));
        return;
    }
    const auto previous = tamperProtectionUserStatus_;
    tamperProtectionUserStatus_ = status;
    try {
        applyTamperProtectionSettingsLocked();
    } catch (const std::exception& error) {
        logger_.error("Problem setting tamper protection to user setting %{public}s: %{public}@",
                      std::string(common::text(status)), std::string(error.what()));
        tamperProtectionUserStatus_ = previous;
    }
}

common::TamperProtectionStatus AppConnection::getTamperProtectionStatus() const {
    std::lock_guard lock(mutex_);
    logger_.log("Returning %{public}s for getTamperProtectionStatus",
                std::string(common::text(tamperProtectionUserStatus_)));
    return common::TamperProtectionStatus{
        .userStatus = tamperProtectionUserStatus_,
        .enabledFromPortal = edrConfig_ && edrConfig_->settings.enableTamperProtection};
}

void AppConnection::setExtensionUpdateInProgress(bool inProgress) {
    std::lock_guard lock(mutex_);
    if (!authEventMonitor_) return;
    authEventMonitor_->processor().isExtensionUpdateInProgress = inProgress;
    authEventMonitor_->processor().clearCache();
}

std::vector<common::EventPayload> AppConnection::retrieveEventPayloads(
    const common::RetrieveEventPayloadsRequest& request) {
    logger_.log("Got call to retrieveEventPayloads");
    try {
        exportEvents(request.config, request.logMetrics);
    } catch (const std::exception& error) {
        logger_.error("Unable to return event payloads: %{public}@", std::string(error.what()));
        return {};
    }
    auto payloads = fileCoordinator_->retrievePendingUploads();
    logger_.log("Returning %ld payloads to caller", static_cast<long>(payloads.size()));
    return payloads;
}

void AppConnection::recordSyncResult(const common::SyncResult& result) {
    eventExporter_.recordSyncResult(result.syncSucceeded);
    fileCoordinator_->postprocessUploadResults(result.payloads, result.uploads);
}

// ---- inspection ----

bool AppConnection::hasNotifyEventMonitor() const {
    std::lock_guard lock(mutex_);
    return notifyEventMonitor_ != nullptr;
}

bool AppConnection::hasAuthEventMonitor() const {
    std::lock_guard lock(mutex_);
    return authEventMonitor_ != nullptr;
}

std::optional<common::EDRConfig> AppConnection::edrConfig() const {
    std::lock_guard lock(mutex_);
    return edrConfig_;
}

TamperProtectionUserStatus AppConnection::tamperProtectionUserStatus() const {
    std::lock_guard lock(mutex_);
    return tamperProtectionUserStatus_;
}

}  // namespace tarvelon::sysext
