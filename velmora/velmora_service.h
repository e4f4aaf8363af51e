#pragma once

// The uploader service's three routes and the steps they share. Every outcome, a portal or network
// failure included, is a result value: no route fails at the transport level. Requests run
// concurrently; each builds its own portal client, so the upload retrier and the label rule
// processor, each doing one operation at a time, are all that requests share.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/config/agent_config.h"
#include "common/config/edr_config.h"
#include "common/reporting/bugsnag.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/source_location.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/server.h"
#include "velmora/label_rule_processor.h"
#include "velmora/portal_server.h"
#include "velmora/sync_records.h"
#include "velmora/upload_retrier.h"

namespace tarvelon::velmora {

// Where the service's error reports go: the process's Bugsnag reporter, or a capture in tests.
class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual void report(common::ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                        platform::foundation::SourceLocation location) = 0;
};

// Reports through one Bugsnag reporter.
class BugsnagErrorReporter : public ErrorReporter {
public:
    explicit BugsnagErrorReporter(common::Bugsnag& bugsnag) : bugsnag_(bugsnag) {}
    void report(common::ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                platform::foundation::SourceLocation location) override;

private:
    common::Bugsnag& bugsnag_;
};

// The text a failure shows to people: the platform's generic text for errors that have no text of
// their own, else the error's message.
std::string localizedDescription(const std::exception& error);

// The report class of a network failure, by the URL-loading code the error carries: a failed
// secure connection (-1200) is `sslMismatch`, a lost connection (-1005) or a time-out (-1001)
// `networkDroppedOrTimedOut`, anything else `network`.
common::ErrorClass networkErrorClass(const std::exception& error);

// The rule sets a sync reply names: its "label_configs" entries that carry a hash, else its single
// "label_hash" as "default_rules", else none.
std::map<std::string, LabelRuleset> rulesets(const SyncResponse& response);

class VelmoraService {
public:
    struct Collaborators {
        UploadRetrier& uploadRetrier;
        LabelRuleProcessor& labelRuleProcessor;
        ErrorReporter& reporter;
        // What every portal client of this service waits on and how its sends end early.
        PortalServer::Options portalOptions{};
    };

    VelmoraService(common::AgentConfig agentConfig, Collaborators collaborators);

    // "edr_uploadEventsToServer", "edr_fetchConfig" and "siem_uploadEventsToServer", in that order.
    void registerRoutes(platform::xpc::Server& server);

    common::DaemonToVelmora::EDR::UploadEventsResult uploadEventsToServer(
        const common::DaemonToVelmora::EDR::UploadEventsRequest& request);
    common::DaemonToVelmora::EDR::UploadEventsResult fetchConfig(
        const common::DaemonToVelmora::EDR::FetchConfigRequest& request);
    common::DaemonToVelmora::SIEM::UploadEventsResult siemUploadEventsToServer(
        const common::DaemonToVelmora::SIEM::UploadEventsRequest& request);

    // A sync without payloads; the configuration it derives, or `syncFailed`.
    common::DaemonToVelmora::EDR::UploadEventsResult getConfigFromServer(
        const std::optional<common::EDRConfig>& currentConfig);

    struct Processed {
        common::EDRConfig config;
        // Present when the label rule sets could not be brought up to date.
        std::optional<common::VelmoraError> labelError;
    };
    // The configuration a sync reply describes, with its label rule sets brought up to date. Never
    // throws. `usingLocalLabelRules` is not consulted: the rule sets are processed on every call.
    Processed process(const SyncResponse& syncResponse, const std::optional<common::EDRConfig>& currentConfig,
                      bool usingLocalLabelRules = false);

    void notifyBugsnag(const std::string& message, const std::exception* error, std::optional<float> sampleRate,
                       platform::foundation::SourceLocation location = platform::foundation::SourceLocation::current());

    const platform::oslog::Logger& logger() const { return logger_; }

private:
    const common::AgentConfig agentConfig_;
    Collaborators collaborators_;
    const platform::oslog::Logger logger_{"main"};
};

}  // namespace tarvelon::velmora
