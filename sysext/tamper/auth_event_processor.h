#pragma once

// Tamper protection: a second endpoint-security client that answers authorisation requests on the
// system's own files. Target-path muting is inverted so that only requests on the application
// bundle, the support folder and the three launch-daemon property lists arrive. Processes of the
// system's own signing team, and a few platform tools started by a known parent, get full access;
// every other process may at most read, and some files and folders it may not open at all. Every
// refusal is kept (at most 1000) until the next export or dump drains it into `auth` envelopes.
//
// Answers are sent with the platform's response cache on, except those decided by the acting
// process's parent: the cache does not key on the parent, so a cached approval would be handed to
// the same tool under any other parent.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/reporting/bugsnag.h"
#include "platform/endpoint_security/es_api.h"
#include "platform/oslog/logger.h"
#include "platform/security/code_signing.h"
#include "sysext/client/event_monitor.h"
#include "sysext/client/event_processing.h"
#include "sysext/events/blocked_auth_event.h"
#include "sysext/events/event_wrapper.h"

namespace tarvelon::sysext {

// A list that one operation at a time changes: appending beyond `maxElementCount` drops the 100
// oldest elements, and taking all empties it in the same step.
template <class T>
class IsolatedStore {
public:
    explicit IsolatedStore(std::size_t maxElementCount) : maxElementCount_(maxElementCount) {}

    void append(T element) {
        std::lock_guard lock(mutex_);
        const bool wasFull = elements_.size() >= maxElementCount_;
        elements_.push_back(std::move(element));
        if (wasFull)
            elements_.erase(elements_.begin(), elements_.begin() + std::min<std::size_t>(100, elements_.size()));
    }

    std::vector<T> takeAll() {
        std::lock_guard lock(mutex_);
        std::vector<T> taken(std::make_move_iterator(elements_.begin()), std::make_move_iterator(elements_.end()));
        elements_.clear();
        return taken;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return elements_.size();
    }

private:
    const std::size_t maxElementCount_;
    mutable std::mutex mutex_;  // guards elements_
    std::vector<T> elements_;
};

// The eight authorisation types of the tamper-protection client.
std::vector<platform::endpoint_security::es_event_type_t> authEventTypes();

// The signing team of the system's own executables (a build setting).
std::string_view ownTeamIdentifier();

class AuthEventProcessor final : public EventProcessing {
public:
    // Sends an error report: class, message, source file, function, line and sample rate.
    using ErrorReporter = std::function<void(common::ErrorClass, std::string, std::string, std::string, std::int64_t,
                                             std::optional<float>)>;

    static constexpr std::uint32_t kAllAccess = 0xffffffff;
    static constexpr std::uint32_t kNoAccess = 0;
    // Every flag but FWRITE (0x2) and FAPPEND (0x8).
    static constexpr std::uint32_t kReadOnly = 0xfffffff5;
    static constexpr std::size_t kMaxBlockedEvents = 1000;

    struct Options {
        // Where the parent's signing identity is read; default: the system's.
        const platform::security::CodeIdentityProvider* identities = nullptr;
        // Default: the own team only.
        std::vector<std::string> allowedTeamIDs;
        ErrorReporter reportError;  // default: the process-wide reporter
    };

    // Guarded paths are computed here, under the root folder in use.
    explicit AuthEventProcessor(platform::endpoint_security::EsApi& api);
    AuthEventProcessor(platform::endpoint_security::EsApi& api, Options options);

    // Logs "AuthEventProcessor is starting".
    void start() override;
    // Answers the message, logs, reports a failed answer, records a refusal, then releases it.
    void process(platform::endpoint_security::RetainedMessage message) override;

    // The refusals so far, oldest first, as `auth` envelopes; the store is empty afterwards.
    std::vector<EventWrapperRef> drainBlockedEvents();
    // Drops the platform's cached answers (after the extension-update flag changed).
    void clearCache();

    bool isApprovedByParent(const platform::endpoint_security::es_process_t& process) const;
    bool isNoAccessTarget(std::string_view signingID, std::string_view path) const;
    // The event-type text and the path text of a message, for logs and reports.
    static std::pair<std::string, std::string> describeEvent(const platform::endpoint_security::es_message_t& message);
    static std::string_view responseResultDescription(platform::endpoint_security::es_respond_result_t result);

    platform::endpoint_security::EsApi& api() const { return api_; }
    std::size_t blockedEventCount() const { return blockedEventStore_.count(); }

    // Set by the client set-up, before the subscription.
    platform::endpoint_security::es_client_t* client = nullptr;
    std::atomic<bool> isExtensionUpdateInProgress{false};

    const std::vector<std::string> protectedPathPrefixes;
    const std::vector<std::string> protectedLaunchDaemonPlists;

private:
    // True when the decision for this process hangs on its parent.
    bool dependsOnParent(const platform::endpoint_security::es_process_t& process) const;

    platform::endpoint_security::EsApi& api_;
    const platform::security::CodeIdentityProvider& identities_;
    std::vector<std::string> allowedTeamIDs_;
    ErrorReporter reportError_;
    platform::oslog::Logger logger_{"auth-event-processor"};
    IsolatedStore<BlockedAuthEvent> blockedEventStore_{kMaxBlockedEvents};

    std::vector<std::string> noAccessConfigFiles_;
    std::vector<std::string> noAccessLabelDirectories_;
    std::string systemExtensionsDirectoryPath_;
    std::vector<std::string> unrecordedExecutablePaths_;
};

// The monitor's client set-up: stores the client, inverts target-path muting and mutes the two
// guarded prefixes and the three property lists.
void configureAuthClient(platform::endpoint_security::es_client_t* client, AuthEventProcessor& processor);

// A new processor (empty store, flag off) in a new monitor; throws the monitor's UpdateConfigFailure.
std::unique_ptr<EventMonitor<AuthEventProcessor>> makeAuthEventMonitor(platform::endpoint_security::EsApi& api,
                                                                       AuthEventProcessor::Options options);

}  // namespace tarvelon::sysext
