#pragma once

// The daemon's requests about its system extension: ask the system for the installed copy's
// properties, and install, update or remove it. The requests always concern the extension embedded
// in the application bundle. This is the interface the gRPC handlers and the extension updater use;
// `SystemExtensionRequestHandler` asks the system, and tests substitute a fake.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/oslog/logger.h"

namespace tarvelon::app {

// What the handlers read of an installed copy.
struct ExtensionProperties {
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    std::string bundleShortVersion;

    friend bool operator==(const ExtensionProperties&, const ExtensionProperties&) = default;
};

enum class InstallResult { installed, needsUserApproval };
enum class UpdateResult { didUpdate, alreadyUpToDate, awaitingUserApproval };
// "installed", "didUpdate", ...: each result's name is its text.
std::string_view rawValue(InstallResult result);
std::string_view rawValue(UpdateResult result);
// The result whose text this is exactly; none for any other text.
std::optional<UpdateResult> updateResultFromRawValue(std::string_view text);

// A request the system refused or could not complete. Its text (also its localized description)
// names the request and the system's error: "status request returned OSSystemExtensionErrorDomain
// error 4 (extension not found)".
class RequestError : public std::runtime_error {
public:
    RequestError(std::string requestType, int code);
    const std::string& requestType() const { return requestType_; }
    int code() const { return code_; }
    std::string localizedDescription() const { return what(); }

    // The system's message for a system-extension error code; "unrecognized error code" for codes
    // outside 1...13.
    static std::string_view messageForCode(int code);

private:
    std::string requestType_;
    int code_;
};

class ExtensionRequestHandler {
public:
    virtual ~ExtensionRequestHandler() = default;

    // The first installed copy that is not being uninstalled, or none. Throws RequestError
    // ("status").
    virtual std::optional<ExtensionProperties> check() const = 0;
    // Submits an activation request. Throws RequestError ("install").
    virtual InstallResult install() const = 0;
    // Replaces the installed copy when its short version differs from the embedded one in any way.
    // `logger`, when given, receives the request's progress. Throws RequestError ("update").
    virtual UpdateResult update(const platform::oslog::Logger* logger) const = 0;
    // Submits a deactivation request and returns when the system completes it. Throws RequestError
    // ("uninstall").
    virtual void uninstall(const platform::oslog::Logger* logger) const = 0;
};

}  // namespace tarvelon::app
