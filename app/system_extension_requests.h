#pragma once

// The daemon's requests about its system extension, made of the system's extension manager for the
// extension embedded in the application bundle.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/clock.h"
#include "app/extension_request_handler.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/system_extensions/system_extensions.h"

namespace tarvelon::app {

class SystemExtensionRequestHandler final : public ExtensionRequestHandler {
public:
    struct Embedded {
        std::string identifier;
        // None: an update counts the installed copy as current.
        std::optional<std::string> shortVersion;
    };

    // `extensionConnection` makes the client that tells the extension an update is coming; the
    // update then waits 2 seconds on `clock` before it asks the system.
    SystemExtensionRequestHandler(std::shared_ptr<const platform::system_extensions::SystemExtensionManager> manager,
                                  Embedded embedded, std::function<common::ExtensionConnection()> extensionConnection,
                                  std::shared_ptr<const Clock> clock);

    std::optional<ExtensionProperties> check() const override;
    InstallResult install() const override;
    UpdateResult update(const platform::oslog::Logger* logger) const override;
    void uninstall(const platform::oslog::Logger* logger) const override;

private:
    const std::shared_ptr<const platform::system_extensions::SystemExtensionManager> manager_;
    const Embedded embedded_;
    const std::function<common::ExtensionConnection()> extensionConnection_;
    const std::shared_ptr<const Clock> clock_;
    // The serial request queue: one request at a time.
    mutable std::mutex queue_;
};

}  // namespace tarvelon::app
