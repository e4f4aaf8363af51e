#pragma once

// The system's record of installed system extensions, kept as a JSON state file under the root
// folder, and the requests an application makes of it: the copies of an identifier, activation
// (install, or replace an installed copy when the caller decides so) and deactivation. How an
// activation ends is a policy the file holds and tests write: it completes at once, needs the
// user's approval (the new copy then waits for it), or fails with a given error code. Nothing here
// starts an extension's process.
//
// State file: {"policy": {"activation": "complete" | "needsUserApproval" | "fail", "errorCode": N},
//              "extensions": [{"identifier", "version", "enabled", "awaitingUserApproval",
//                              "uninstalling"}, ...]}
// A missing file is an empty record with activations that complete. A file that cannot be read or
// does not have this form fails every request with code 1 and is never rewritten.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/coding.h"

namespace tarvelon::platform::system_extensions {

// One installed copy of an extension.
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

// How an activation request ended.
enum class ActivationResult { completed, needsUserApproval };

// The caller's answer when an activation meets an installed copy.
enum class ReplacementAction { cancel, replace };

class SystemExtensionManager {
public:
    // Decides whether the new version replaces the existing copy.
    using ReplacementDecision =
        std::function<ReplacementAction(const ExtensionCopy& existing, const std::string& newVersion)>;

    // "<root>/Library/SystemExtensions/state.json".
    static std::string defaultStatePath();

    explicit SystemExtensionManager(std::string statePath = defaultStatePath());

    // The copies of the identifier, in the record's order (those being uninstalled included).
    std::vector<ExtensionCopy> properties(const std::string& identifier) const;
    // Installs the version. With an installed copy (not being uninstalled) the decision is asked
    // first: cancel fails the request with code 11 and changes nothing; replace puts the new copy
    // in its place. The policy decides whether the new copy is enabled at once or awaits approval,
    // or fails the request before anything changes.
    ActivationResult activate(const std::string& identifier, const std::string& version,
                              const ReplacementDecision& decide) const;
    // Removes the copies of the identifier; code 4 when there is none.
    void deactivate(const std::string& identifier) const;

    // The whole record. Throw SystemExtensionError (code 1) for a file that cannot be read or
    // written; writes replace the file atomically.
    SystemExtensionsState readState() const;
    void writeState(const SystemExtensionsState& state) const;

    const std::string& statePath() const { return statePath_; }

private:
    const std::string statePath_;
    // Keeps each request's read and write of the file together within this process.
    mutable std::mutex mutex_;
};

}  // namespace tarvelon::platform::system_extensions
