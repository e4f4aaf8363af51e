#pragma once

// The extension's side of the daemon connection: it owns the payload store and the exporter, holds
// the process-data and tamper-protection monitors and the last applied monitoring configuration,
// serves the ten daemon routes and flushes queued events when SIGINT or SIGTERM ends the process.
//
// Configuration changes (`applyConfig`, `applyTamperProtectionSettings` and the user's tamper
// override) are serialised by one mutex held for the whole change; route handlers that only read a
// monitor or the configuration take it briefly and never across an export.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/config/edr_config.h"
#include "common/config/siem_metrics.h"
#include "common/config/tamper_protection_status.h"
#include "common/labels/label_rule_store.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/endpoint_security/es_api.h"
#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/server.h"
#include "sysext/client/event_monitor.h"
#include "sysext/export/event_exporter.h"
#include "sysext/process/process_filter.h"
#include "sysext/service/event_manager.h"
#include "sysext/tamper/auth_event_processor.h"

namespace tarvelon::sysext {

// The process-data monitor's subscription, in this order.
const std::vector<platform::endpoint_security::es_event_type_t>& notifyEventTypes();
// Added to or removed from the process-data monitor by `enableFileCreateEvents`.
const std::vector<platform::endpoint_security::es_event_type_t>& fileCreateEventTypes();
// The one type the early-boot client subscribes to.
const std::vector<platform::endpoint_security::es_event_type_t>& earlyBootEventTypes();

// The archive of each rule set: "<name>.zip" in the agent folder's "labels", one per name.
std::vector<platform::foundation::URL> rulesetArchiveURLs(const std::map<std::string, std::string>& hashesByRuleset);

// Creates an endpoint-security client for the early-boot type and deletes it at once, so that the
// system sees the extension subscribe at start. Never throws: a failure is logged.
void performEarlyBootActivation(platform::endpoint_security::EsApi& api);

// Whether this process may read the system's Time Machine preferences, which only full disk access
// allows. Logs what it found.
bool hasFullDiskAccess();

class AppConnection {
public:
    struct Options {
        // The endpoint-security service; default: the process's (`extensionEsApi()`).
        platform::endpoint_security::EsApi* api = nullptr;
        // Default: the shared manager and filter.
        std::shared_ptr<EventManager> eventManager;
        ProcessFilter* processFilter = nullptr;
        AuthEventProcessor::Options authOptions;
        // Default: the store in the agent folder's "events".
        std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator;
        EventExporter::Options exporterOptions;
        // Default: true. Tests that run many endpoints in one process leave the signal alone.
        bool registerSignalAction = true;
    };

    static constexpr common::EventPayloadFileCoordinator::Config kPayloadStoreConfig{.maxAllowedUploadFailures = 5,
                                                                                     .maxPayloadsToStore = 100,
                                                                                     .maxPayloadsToUploadAtOnce = 25,
                                                                                     .maxSavedPayloadAge = 3600.0};

    // Registers the signal action and the first three routes. `server` must outlive the endpoint.
    explicit AppConnection(platform::xpc::Server& server);
    AppConnection(platform::xpc::Server& server, Options options);
    ~AppConnection();
    AppConnection(const AppConnection&) = delete;
    AppConnection& operator=(const AppConnection&) = delete;

    // The other seven routes.
    void registerRoutes();

    // Applies the saved configuration, and activates briefly for early boot when no monitor runs.
    void performStartupSubscribeCheck();

    // Throws UpdateConfigFailure from the endpoint-security client.
    void applyConfig(const std::optional<common::EDRConfig>& config, bool isStartup);
    // The rules of all rule-set archives, or none when the rule sets are those last loaded. Throws
    // when an archive cannot be read or parsed.
    std::optional<common::LabelRuleStore> loadLabelRules(const common::EDRConfig& config);
    // Creates or removes the tamper-protection monitor; throws UpdateConfigFailure.
    void applyTamperProtectionSettings();

    // Turns the queued events into payload files under `config`, else the stored configuration.
    void exportEvents(const std::optional<common::EDRConfig>& config,
                      const std::optional<common::SIEMMetrics>& logMetrics);

    // ---- route handlers ----
    common::UpdateConfigResult updateConfig(const std::optional<common::EDRConfig>& config);
    common::EventDumpResult dumpEvents(const platform::foundation::URL& url);
    void setTamperProtectionUserStatus(common::TamperProtectionUserStatus status);
    common::TamperProtectionStatus getTamperProtectionStatus() const;
    void setExtensionUpdateInProgress(bool inProgress);
    std::vector<common::EventPayload> retrieveEventPayloads(const common::RetrieveEventPayloadsRequest& request);
    void recordSyncResult(const common::SyncResult& result);
    // The signal action: exports with the stored configuration.
    void flushEvents();

    // ---- inspection ----
    bool hasNotifyEventMonitor() const;
    bool hasAuthEventMonitor() const;
    std::optional<common::EDRConfig> edrConfig() const;
    common::TamperProtectionUserStatus tamperProtectionUserStatus() const;
    EventExporter& eventExporter() { return eventExporter_; }
    const std::shared_ptr<common::EventPayloadFileCoordinator>& fileCoordinator() const { return fileCoordinator_; }
    const std::unique_ptr<EventMonitor<EventManager>>& notifyEventMonitor() const { return notifyEventMonitor_; }
    const std::unique_ptr<EventMonitor<AuthEventProcessor>>& authEventMonitor() const { return authEventMonitor_; }

private:
    void registerSignalAction();
    void applyTamperProtectionSettingsLocked();
    // The queued events of the manager and the refusals of tamper protection, in that order.
    std::pair<std::vector<EventWrapperRef>, EventStats> takeAllEvents();

    platform::xpc::Server& xpcServer_;
    platform::endpoint_security::EsApi& api_;
    std::shared_ptr<EventManager> eventManager_;
    ProcessFilter& processFilter_;
    AuthEventProcessor::Options authOptions_;
    platform::oslog::Logger logger_{"com.tarvelon.sysext", "app-connection"};

    mutable std::mutex mutex_;
    std::unique_ptr<EventMonitor<EventManager>> notifyEventMonitor_;
    std::unique_ptr<EventMonitor<AuthEventProcessor>> authEventMonitor_;
    std::optional<common::EDRConfig> edrConfig_;
    // The rule sets the filter holds, kept apart from the configuration so that a set that failed
    // to load is tried again at the next configuration even when its hash did not change.
    std::optional<std::map<std::string, std::string>> loadedLabelHashes_;
    std::shared_ptr<common::EventPayloadFileCoordinator> fileCoordinator_;
    EventExporter eventExporter_;
    common::TamperProtectionUserStatus tamperProtectionUserStatus_ = common::TamperProtectionUserStatus::unspecified;
    // Signal actions hold the endpoint weakly through this.
    std::shared_ptr<AppConnection*> self_;
};

// The process's endpoint-security service. Here that is the simulated service, made on first use
// and never destroyed (retained messages may outlive every other object).
platform::endpoint_security::SimulatedService& extensionEsApi();

}  // namespace tarvelon::sysext
