#include "platform/system_extensions/system_extensions.h"

#include <algorithm>
#include <filesystem>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::system_extensions {

namespace fnd = foundation;

SystemExtensionError::SystemExtensionError(int code, const std::string& detail)
    : std::runtime_error("system extension error " + std::to_string(code) + ": " + detail), code_(code) {}

Request::Request(Kind kind, std::string identifier, fnd::SerialQueue queue)
    : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}

std::shared_ptr<Request> Request::propertiesRequest(std::string identifier, fnd::SerialQueue queue) {
    return std::make_shared<Request>(Kind::properties, std::move(identifier), std::move(queue));
}

std::shared_ptr<Request> Request::activationRequest(std::string identifier, fnd::SerialQueue queue) {
    return std::make_shared<Request>(Kind::activation, std::move(identifier), std::move(queue));
}

std::shared_ptr<Request> Request::deactivationRequest(std::string identifier, fnd::SerialQueue queue) {
    return std::make_shared<Request>(Kind::deactivation, std::move(identifier), std::move(queue));
}

void Request::setDelegate(std::shared_ptr<RequestDelegate> delegate) { delegate_ = std::move(delegate); }

struct SystemExtensionManager::Store {
    Store(std::string statePath, std::optional<std::string> applicationBundlePath)
        : statePath_(std::move(statePath)), applicationBundlePath_(std::move(applicationBundlePath)) {}

    const std::string statePath_;
    const std::optional<std::string> applicationBundlePath_;
    // Keeps each request's read and write of the file together within this process.
    std::mutex mutex_;

    SystemExtensionsState readState() const;
    void writeState(const SystemExtensionsState& state) const;
    void answer(const Request& request);
    void activate(const Request& request, RequestDelegate& delegate);
    // The copy the application bundle carries; throws code 4 when it has none.
    ExtensionCopy proposedExtension(const std::string& identifier) const;
};

std::string SystemExtensionManager::defaultStatePath() {
    return fnd::rootedPath("/Library/SystemExtensions/state.json");
}

SystemExtensionManager::SystemExtensionManager(std::string statePath, std::optional<std::string> applicationBundlePath)
    : store_(std::make_shared<Store>(std::move(statePath), std::move(applicationBundlePath))) {}

SystemExtensionsState SystemExtensionManager::readState() const { return store_->readState(); }

void SystemExtensionManager::writeState(const SystemExtensionsState& state) const { store_->writeState(state); }

const std::string& SystemExtensionManager::statePath() const { return store_->statePath_; }

SystemExtensionsState SystemExtensionManager::Store::readState() const {
    std::string bytes;
    try {
        if (!fnd::fileExists(statePath_)) return {};
        bytes = fnd::readFile(statePath_);
    } catch (const std::exception& error) {
        throw SystemExtensionError(errorCodes::unknown, error.what());
    }
    SystemExtensionsState state;
    try {
        state = fnd::decodeJSON<SystemExtensionsState>(bytes);
    } catch (const std::exception& error) {
        throw SystemExtensionError(errorCodes::unknown, std::string("malformed state file: ") + error.what());
    }
    const auto& activation = state.policy.activation;
    if (activation != ActivationPolicy::complete && activation != ActivationPolicy::needsUserApproval &&
        activation != ActivationPolicy::fail) {
        throw SystemExtensionError(errorCodes::unknown,
                                   "malformed state file: unknown activation policy " + activation);
    }
    return state;
}

void SystemExtensionManager::Store::writeState(const SystemExtensionsState& state) const {
    try {
        fnd::createDirectories(fnd::parentPath(statePath_));
        fnd::writeFileAtomically(statePath_, fnd::encodeJSON(state));
    } catch (const std::exception& error) {
        throw SystemExtensionError(errorCodes::unknown, error.what());
    }
}

void SystemExtensionManager::submitRequest(std::shared_ptr<Request> request) {
    // The request keeps its delegate.
    request->queue().async([store = store_, request] { store->answer(*request); });
}

void SystemExtensionManager::Store::answer(const Request& request) {
    const std::shared_ptr<RequestDelegate> delegate = request.delegate();
    if (!delegate) return;
    try {
        switch (request.kind()) {
            case Request::Kind::properties: {
                std::vector<ExtensionCopy> copies;
                {
                    std::lock_guard lock(mutex_);
                    for (const auto& copy : readState().extensions) {
                        if (copy.identifier == request.identifier()) copies.push_back(copy);
                    }
                }
                delegate->foundProperties(request, copies);
                return;
            }
            case Request::Kind::activation:
                activate(request, *delegate);
                return;
            case Request::Kind::deactivation: {
                {
                    std::lock_guard lock(mutex_);
                    SystemExtensionsState state = readState();
                    const auto removed = std::erase_if(state.extensions, [&](const ExtensionCopy& copy) {
                        return copy.identifier == request.identifier();
                    });
                    if (removed == 0) throw SystemExtensionError(errorCodes::extensionNotFound, "extension not found");
                    writeState(state);
                }
                delegate->didFinishWithResult(request, RequestResult::completed);
                return;
            }
        }
    } catch (const SystemExtensionError& error) {
        delegate->didFailWithError(request, error);
    } catch (const std::exception& error) {
        delegate->didFailWithError(request, SystemExtensionError(errorCodes::unknown, error.what()));
    }
}

void SystemExtensionManager::Store::activate(const Request& request, RequestDelegate& delegate) {
    const ExtensionCopy proposed = proposedExtension(request.identifier());
    bool needsApproval = false;
    {
        // The replacement question is asked under the lock, so that no other request of this
        // process changes the record between the question and the write.
        std::lock_guard lock(mutex_);
        SystemExtensionsState state = readState();
        auto& copies = state.extensions;
        const auto installed = std::find_if(copies.begin(), copies.end(), [&](const ExtensionCopy& copy) {
            return copy.identifier == request.identifier() && !copy.uninstalling;
        });
        if (installed != copies.end() &&
            delegate.actionForReplacingExtension(request, *installed, proposed) == ReplacementAction::cancel) {
            throw SystemExtensionError(errorCodes::requestCanceled, "request canceled");
        }
        if (state.policy.activation == ActivationPolicy::fail) {
            throw SystemExtensionError(state.policy.errorCode, "activation refused");
        }

        needsApproval = state.policy.activation == ActivationPolicy::needsUserApproval;
        ExtensionCopy copy = proposed;
        copy.enabled = !needsApproval;
        copy.awaitingUserApproval = needsApproval;
        if (installed != copies.end()) {
            *installed = std::move(copy);
        } else {
            copies.push_back(std::move(copy));
        }
        writeState(state);
    }
    if (needsApproval) {
        delegate.requestNeedsUserApproval(request);
    } else {
        delegate.didFinishWithResult(request, RequestResult::completed);
    }
}

ExtensionCopy SystemExtensionManager::Store::proposedExtension(const std::string& identifier) const {
    const std::string application = applicationBundlePath_.value_or(fnd::Bundle::main().bundlePath());
    const std::string folder = fnd::Bundle(application).contentsPath("Library/SystemExtensions");
    std::error_code error;
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        entries.push_back(entry.path().string());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        const fnd::Bundle bundle(path);
        if (bundle.bundleIdentifier() != identifier) continue;
        const fnd::Value* version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
        const bool hasVersion = version != nullptr && version->kind() == fnd::Value::Kind::string;
        return ExtensionCopy{identifier, hasVersion ? version->asString() : "", false, false, false};
    }
    throw SystemExtensionError(errorCodes::extensionNotFound, "extension not found in " + folder);
}

}  // namespace tarvelon::platform::system_extensions
