#pragma once

// The daemon's requests about its system extension, submitted to the system's extension manager
// for the extension embedded in the application bundle. Each operation submits one request with a
// delegate of its own and waits for the delegate's first outcome; all callbacks arrive on one
// serial queue, but requests are not serialised: a status check is answered while an uninstall
// waits for the user's approval.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/extension/extension_request_handler.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/foundation/serial_queue.h"
#include "platform/system_extensions/system_extensions.h"

namespace tarvelon::app {

class SystemExtensionRequestHandler final : public ExtensionRequestHandler {
public:
    static constexpr const char* kRequestQueueLabel = "com.tarvelon.app.system-extension-requests";

    // The daemon's: the state-file manager, the identifier of the extension embedded in the main
    // bundle (read once, here), connections made without arguments, the continuous clock.
    static std::shared_ptr<const SystemExtensionRequestHandler> shared();

    // `extensionBundleIdentifier` none (or empty): every operation fails with code 5 ("extension
    // missing identifier") and submits nothing. `extensionConnection` makes the client that tells
    // the extension an update is coming; the update then waits 2 seconds on `clock`, which must
    // outlive the handler.
    SystemExtensionRequestHandler(std::shared_ptr<platform::system_extensions::ExtensionManaging> manager,
                                  std::optional<std::string> extensionBundleIdentifier,
                                  std::function<common::ExtensionConnection()> extensionConnection,
                                  platform::foundation::ContinuousClock& clock);

    std::optional<ExtensionProperties> check() const override { return check(nullptr); }
    InstallResult install() const override { return install(nullptr); }
    UpdateResult update(const platform::oslog::Logger* logger) const override;
    void uninstall(const platform::oslog::Logger* logger) const override;

    // The same with a logger; without one nothing is logged.
    std::optional<ExtensionProperties> check(const platform::oslog::Logger* logger) const;
    InstallResult install(const platform::oslog::Logger* logger) const;

    const std::optional<std::string>& extensionBundleIdentifier() const { return identifier_; }

private:
    // The identifier, or RequestError(requestType, 5) without one.
    const std::string& identifierFor(const char* requestType) const;
    void notifyUpdateInProgress(bool inProgress, std::optional<common::ExtensionConnection>& connection) const;

    const std::shared_ptr<platform::system_extensions::ExtensionManaging> manager_;
    const std::optional<std::string> identifier_;
    const std::function<common::ExtensionConnection()> extensionConnection_;
    platform::foundation::ContinuousClock* const clock_;
    const platform::foundation::SerialQueue queue_;
};

}  // namespace tarvelon::app
