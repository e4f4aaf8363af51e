#pragma once

// The system's record of installed system extensions, kept as a JSON state file under the root
// folder, and the requests an application submits about an extension: its properties, activation
// (install, or replace an installed copy when the requester agrees) and deactivation. As on the
// platform, a request is submitted with a delegate and a serial queue, and every answer reaches the
// delegate later, as a callback on that queue. How an activation ends is a policy the file holds
// and tests write: it completes at once, needs the user's approval (the new copy then waits for
// it), or fails with a given error code. Nothing here starts an extension's process.
//
// State file: {"policy": {"activation": "complete" | "needsUserApproval" | "fail", "errorCode": N},
//              "extensions": [{"identifier", "version", "enabled", "awaitingUserApproval",
//                              "uninstalling"}, ...]}
// A missing file is an empty record with activations that complete. A file that cannot be read or
// does not have this form fails every request with code 1 and is never rewritten.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/foundation/serial_queue.h"

namespace tarvelon::platform::system_extensions {

// One installed copy of an extension: what a properties request reports of it.
struct ExtensionCopy {
    std::string identifier;
    std::string version;  // its short version string
    bool enabled = false;
    bool awaitingUserApproval = false;
    bool uninstalling = false;

    static constexpr auto codingFields() {
        using foundation::field;
        return std::tuple{field("identifier", &ExtensionCopy::identifier), field("version", &ExtensionCopy::version),
                          field("enabled", &ExtensionCopy::enabled),
                          field("awaitingUserApproval", &ExtensionCopy::awaitingUserApproval),
                          field("uninstalling", &ExtensionCopy::uninstalling)};
    }
    friend bool operator==(const ExtensionCopy&, const ExtensionCopy&) = default;
};

struct ActivationPolicy {
    static constexpr const char* complete = "complete";
    static constexpr const char* needsUserApproval = "needsUserApproval";
    static constexpr const char* fail = "fail";

    std::string activation = complete;
    int errorCode = 1;  // for "fail"

    static constexpr auto codingFields() {
        using foundation::field;
        return std::tuple{field("activation", &ActivationPolicy::activation),
                          field("errorCode", &ActivationPolicy::errorCode)};
    }
    friend bool operator==(const ActivationPolicy&, const ActivationPolicy&) = default;
};

struct SystemExtensionsState {
    ActivationPolicy policy;
    std::vector<ExtensionCopy> extensions;

    static constexpr auto codingFields() {
        using foundation::field;
        return std::tuple{field("policy", &SystemExtensionsState::policy),
                          field("extensions", &SystemExtensionsState::extensions)};
    }
    friend bool operator==(const SystemExtensionsState&, const SystemExtensionsState&) = default;
};

// A request the system refused, with the system-extension error code: 1 unknown error, 4 extension
// not found, 11 request canceled, ...
class SystemExtensionError : public std::runtime_error {
public:
    SystemExtensionError(int code, const std::string& detail);
    int code() const { return code_; }

private:
    int code_;
};

// The codes the system's requests fail with.
namespace errorCodes {
inline constexpr int unknown = 1;
inline constexpr int extensionNotFound = 4;
inline constexpr int missingIdentifier = 5;
inline constexpr int requestCanceled = 11;
}  // namespace errorCodes

// The requester's answer when an activation meets an installed copy.
enum class ReplacementAction { cancel, replace };

// How a finished request ended: at once, or once the computer restarts.
enum class RequestResult { completed, willCompleteAfterReboot };

class Request;

// Receives a request's callbacks, on the request's queue, one at a time. A request may send any
// of them, in any order and more than once; the delegate decides what counts.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;

    // An activation met an installed copy (`existing`) of the extension it brings (`proposed`).
    virtual ReplacementAction actionForReplacingExtension(const Request& request, const ExtensionCopy& existing,
                                                          const ExtensionCopy& proposed) = 0;
    virtual void requestNeedsUserApproval(const Request& request) = 0;
    virtual void didFinishWithResult(const Request& request, RequestResult result) = 0;
    virtual void didFailWithError(const Request& request, const SystemExtensionError& error) = 0;
    // A properties request's answer: every copy of the identifier, those being uninstalled included.
    virtual void foundProperties(const Request& request, const std::vector<ExtensionCopy>& properties) = 0;
};

// One request about one extension. It keeps its delegate until the request itself goes.
class Request {
public:
    enum class Kind { properties, activation, deactivation };

    static std::shared_ptr<Request> propertiesRequest(std::string identifier, foundation::SerialQueue queue);
    static std::shared_ptr<Request> activationRequest(std::string identifier, foundation::SerialQueue queue);
    static std::shared_ptr<Request> deactivationRequest(std::string identifier, foundation::SerialQueue queue);

    Kind kind() const { return kind_; }
    const std::string& identifier() const { return identifier_; }
    const foundation::SerialQueue& queue() const { return queue_; }

    // Set before the request is submitted.
    void setDelegate(std::shared_ptr<RequestDelegate> delegate);
    const std::shared_ptr<RequestDelegate>& delegate() const { return delegate_; }

    Request(Kind kind, std::string identifier, foundation::SerialQueue queue);

private:
    const Kind kind_;
    const std::string identifier_;
    const foundation::SerialQueue queue_;
    std::shared_ptr<RequestDelegate> delegate_;  // written once, before submission
};

// Takes submitted requests and answers them on their queues.
class ExtensionManaging {
public:
    virtual ~ExtensionManaging() = default;
    // Never blocks and never fails: every outcome is a callback.
    virtual void submitRequest(std::shared_ptr<Request> request) = 0;
};

// The manager over the state file. The extension an activation brings is the one of the
// application bundle (in "Contents/Library/SystemExtensions") whose identifier the request names:
// without one the request fails with code 4.
class SystemExtensionManager final : public ExtensionManaging {
public:
    // "<root>/Library/SystemExtensions/state.json".
    static std::string defaultStatePath();

    // `applicationBundlePath` none: the bundle of the running executable.
    explicit SystemExtensionManager(std::string statePath = defaultStatePath(),
                                    std::optional<std::string> applicationBundlePath = std::nullopt);

    // Properties: found properties (all copies of the identifier, in the record's order).
    // Activation: with an installed copy (not being uninstalled) the replacement question first;
    // cancel fails the request with code 11 and changes nothing; then the policy: the copy is
    // enabled at once (finished), awaits approval (needs approval, and nothing follows until the
    // user decides), or the request fails before anything changes.
    // Deactivation: removes the copies (finished); code 4 when there is none.
    // An unreadable or malformed record fails each request with code 1.
    void submitRequest(std::shared_ptr<Request> request) override;

    // The whole record. Throw SystemExtensionError (code 1) for a file that cannot be read or
    // written; writes replace the file atomically.
    SystemExtensionsState readState() const;
    void writeState(const SystemExtensionsState& state) const;

    const std::string& statePath() const;

private:
    // What the queued answers use, shared with them: an answer may still run after the requester
    // got its outcome and let the manager go.
    struct Store;
    std::shared_ptr<Store> store_;
};

}  // namespace tarvelon::platform::system_extensions
