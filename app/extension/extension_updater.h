#pragma once

// Brings the installed system extension to the version the application carries, once per daemon
// start: it asks which copy is installed, waits for the user's approval when the copy still needs
// it, then asks for the update (which replaces the copy only when the short versions differ).
// Failed steps are retried 100 times, 60 s apart after the first ten failures and an hour apart
// after the others (about 90 hours in all), logged each time and reported at the first and the
// last attempt. Nothing it meets makes it fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app/extension/extension_request_handler.h"
#include "common/reporting/bugsnag.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

class ExtensionUpdater {
public:
    static constexpr int kAttempts = 100;
    static constexpr std::int64_t kShortRetrySeconds = 60;   // after failed attempts 1 to 10
    static constexpr std::int64_t kLongRetrySeconds = 3600;  // after later ones
    static constexpr std::int64_t kApprovalPollSeconds = 60;

    // One error report: class, message, source file, method name, line.
    using Report = std::function<void(common::ErrorClass, const std::string& message, const std::string& file,
                                      const std::string& method, std::int64_t line)>;

    struct Collaborators {
        std::shared_ptr<const ExtensionRequestHandler> requests;
        // Must outlive the updater.
        platform::foundation::ContinuousClock* clock = nullptr;
        // The embedded extension's short version, when it has one.
        std::function<std::optional<std::string>()> embeddedShortVersion;
        Report report;
    };

    // The daemon's: the shared request handler, the continuous clock, the main bundle's extension,
    // reports through the process's reporter.
    static ExtensionUpdater& shared();

    explicit ExtensionUpdater(Collaborators collaborators);

    // The daemon's entry point; returns when there is nothing more to do. `stop` ends it at its next
    // wait (the daemon never asks; tests and teardown do).
    void run(std::stop_token stop = {});

    // The installed copy, or none when nothing is installed or after 100 failed attempts.
    std::optional<ExtensionProperties> getExtensionStatus(std::stop_token stop = {});
    void updateInstalledExtension(const ExtensionProperties& currentStatus, std::stop_token stop = {});
    // Polls every 60 s, without limit, until the copy is approved (then updates it) or goes away.
    void waitForApproval(std::stop_token stop = {});
    // One update request; throws what the request throws.
    void attemptUpdate();

    const platform::oslog::Logger& logger() const { return logger_; }

private:
    enum class Step { status, update };
    void handleFailure(Step step, int attempt, const std::exception& error, const std::string& fromVersion = {},
                       const std::string& toVersion = {}) const;
    // The wait after failed attempt `attempt`.
    void waitAfterFailure(int attempt, std::stop_token stop) const;
    std::string embeddedVersionText() const;

    const Collaborators collaborators_;
    const platform::oslog::Logger logger_;
};

}  // namespace tarvelon::app
