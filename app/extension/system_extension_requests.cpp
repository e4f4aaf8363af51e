#include "app/extension/system_extension_requests.h"

#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace sx = platform::system_extensions;
using platform::oslog::Logger;

namespace {

constexpr auto kUpdateNoticeLead = std::chrono::seconds(2);

ExtensionProperties propertiesOf(const sx::ExtensionCopy& copy) {
    return ExtensionProperties{copy.enabled, copy.awaitingUserApproval, copy.version};
}

// The suspended caller of one request: stored before the request is submitted, resumed by the
// first callback that has an outcome, and forgotten then, so that later callbacks find no caller.
template <class T>
class Continuation {
public:
    std::future<T> store() {
        std::lock_guard lock(mutex_);
        promise_.emplace();
        return promise_->get_future();
    }

    // Resumes the caller with the value (none for T = void); false when no caller waits.
    template <class... V>
    bool resume(V&&... value) {
        std::optional<std::promise<T>> caller = take();
        if (!caller) return false;
        caller->set_value(std::forward<V>(value)...);
        return true;
    }

    bool fail(const sx::SystemExtensionError& error) {
        std::optional<std::promise<T>> caller = take();
        if (!caller) return false;
        caller->set_exception(std::make_exception_ptr(error));
        return true;
    }

private:
    std::optional<std::promise<T>> take() {
        std::lock_guard lock(mutex_);
        std::optional<std::promise<T>> caller = std::move(promise_);
        promise_.reset();
        return caller;
    }

    std::mutex mutex_;  // guards promise_: each read and its clearing are one step
    std::optional<std::promise<T>> promise_;
};

// What every delegate shares: its logger (a copy, since a late callback may come after the caller
// has gone), the caller it resumes, and the request it keeps alive while the caller waits.
template <class T>
class RequestDelegateBase : public sx::RequestDelegate, public std::enable_shared_from_this<RequestDelegateBase<T>> {
public:
    explicit RequestDelegateBase(const Logger* logger) {
        if (logger != nullptr) logger_.emplace(*logger);
    }

    void didFailWithError(const sx::Request&, const sx::SystemExtensionError& error) override {
        continuation_.fail(error);
    }
    void foundProperties(const sx::Request&, const std::vector<sx::ExtensionCopy>&) override {}

protected:
    // Stores the caller, submits the request with this delegate, and waits for the first outcome.
    // `keepRequest`: hold the request in `currentRequest_` while waiting. `beforeSubmit` and
    // `afterSubmit` run around the submission.
    T submitAndWait(sx::ExtensionManaging& manager, std::shared_ptr<sx::Request> request, bool keepRequest,
                    const std::function<void()>& beforeSubmit = {}, const std::function<void()>& afterSubmit = {}) {
        std::future<T> outcome = continuation_.store();
        request->setDelegate(this->shared_from_this());
        if (keepRequest) currentRequest_ = request;
        if (beforeSubmit) beforeSubmit();
        manager.submitRequest(std::move(request));
        if (afterSubmit) afterSubmit();
        // The request holds this delegate: letting go of the request when the caller resumes
        // leaves the delegate to whoever still holds the request.
        struct Release {
            std::shared_ptr<sx::Request>& request;
            ~Release() { request.reset(); }
        } release{currentRequest_};
        return outcome.get();
    }

    template <class... A>
    void logInfo(std::string_view format, const A&... args) const {
        if (logger_) logger_->info(format, args...);
    }
    template <class... A>
    void logError(std::string_view format, const A&... args) const {
        if (logger_) logger_->error(format, args...);
    }

    std::optional<Logger> logger_;
    Continuation<T> continuation_;
    std::shared_ptr<sx::Request> currentRequest_;  // the caller's thread alone touches it
};

constexpr const char* kUnexpectedStatusCallback = "extension properties delegate received an unexpected callback";

class StatusChecker final : public RequestDelegateBase<std::optional<sx::ExtensionCopy>> {
public:
    using RequestDelegateBase::RequestDelegateBase;

    std::optional<sx::ExtensionCopy> check(sx::ExtensionManaging& manager, const std::string& bundleIdentifier,
                                           const fnd::SerialQueue& queue) {
        logInfo("Creating OSSystemExtensionRequest for status check");
        auto request = sx::Request::propertiesRequest(bundleIdentifier, queue);
        return submitAndWait(
            manager, std::move(request), true,
            [this] { logInfo("Submitting OSSystemExtensionRequest for status check"); },
            [this] { logInfo("Request successfully submitted"); });
    }

    sx::ReplacementAction actionForReplacingExtension(const sx::Request&, const sx::ExtensionCopy&,
                                                      const sx::ExtensionCopy&) override {
        logError(kUnexpectedStatusCallback);
        return sx::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const sx::Request&) override { logError(kUnexpectedStatusCallback); }
    void didFinishWithResult(const sx::Request&, sx::RequestResult) override { logError(kUnexpectedStatusCallback); }

    void foundProperties(const sx::Request&, const std::vector<sx::ExtensionCopy>& properties) override {
        for (const auto& copy : properties) {
            if (copy.uninstalling) continue;
            logInfo("Found an installed extension with version %{public}s", copy.version);
            continuation_.resume(copy);
            return;
        }
        continuation_.resume(std::nullopt);
    }
};

class Updater final : public RequestDelegateBase<UpdateResult> {
public:
    using RequestDelegateBase::RequestDelegateBase;

    UpdateResult update(sx::ExtensionManaging& manager, const std::string& bundleIdentifier,
                        const fnd::SerialQueue& queue) {
        return submitAndWait(manager, sx::Request::activationRequest(bundleIdentifier, queue), true);
    }

    // Only the short versions count, compared as plain texts: any difference replaces, a lower
    // proposed version included.
    sx::ReplacementAction actionForReplacingExtension(const sx::Request&, const sx::ExtensionCopy& existing,
                                                      const sx::ExtensionCopy& proposed) override {
        logInfo("Installed extension version is %{public}s; proposed version is %{public}s", existing.version,
                proposed.version);
        if (existing.version != proposed.version) return sx::ReplacementAction::replace;
        continuation_.resume(UpdateResult::alreadyUpToDate);
        return sx::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const sx::Request&) override {
        continuation_.resume(UpdateResult::awaitingUserApproval);
    }
    void didFinishWithResult(const sx::Request&, sx::RequestResult) override {
        continuation_.resume(UpdateResult::didUpdate);
    }
};

class Installer final : public RequestDelegateBase<InstallResult> {
public:
    using RequestDelegateBase::RequestDelegateBase;

    InstallResult install(sx::ExtensionManaging& manager, const std::string& bundleIdentifier,
                          const fnd::SerialQueue& queue) {
        return submitAndWait(manager, sx::Request::activationRequest(bundleIdentifier, queue), true);
    }

    sx::ReplacementAction actionForReplacingExtension(const sx::Request&, const sx::ExtensionCopy&,
                                                      const sx::ExtensionCopy&) override {
        return sx::ReplacementAction::replace;
    }
    void requestNeedsUserApproval(const sx::Request&) override {
        continuation_.resume(InstallResult::needsUserApproval);
    }
    void didFinishWithResult(const sx::Request&, sx::RequestResult) override {
        continuation_.resume(InstallResult::installed);
    }
};

class Uninstaller final : public RequestDelegateBase<void> {
public:
    using RequestDelegateBase::RequestDelegateBase;

    void uninstall(sx::ExtensionManaging& manager, const std::string& bundleIdentifier, const fnd::SerialQueue& queue) {
        submitAndWait(manager, sx::Request::deactivationRequest(bundleIdentifier, queue), false);
    }

    sx::ReplacementAction actionForReplacingExtension(const sx::Request&, const sx::ExtensionCopy&,
                                                      const sx::ExtensionCopy&) override {
        logError("Unexpected request for extension replacement on uninstall");
        return sx::ReplacementAction::replace;
    }
    // Keeps waiting: the request still finishes or fails.
    void requestNeedsUserApproval(const sx::Request&) override {
        logError("Unexpected request for user approval on extension uninstall");
    }
    void didFinishWithResult(const sx::Request&, sx::RequestResult) override { continuation_.resume(); }
};

// Runs one delegate operation; the system's errors become RequestError of the request type.
template <class F>
auto asRequest(const char* requestType, F&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const sx::SystemExtensionError& error) {
        throw RequestError(requestType, error.code());
    }
}

}  // namespace

std::shared_ptr<const SystemExtensionRequestHandler> SystemExtensionRequestHandler::shared() {
    // Never destroyed: requests may still be answered while the process ends.
    static const auto* const handler = [] {
        std::optional<std::string> identifier;
        if (const auto extension = common::DaemonToExtension::extensionBundle(fnd::Bundle::main())) {
            identifier = extension->bundleIdentifier();
        }
        return new std::shared_ptr<const SystemExtensionRequestHandler>(std::make_shared<SystemExtensionRequestHandler>(
            std::make_shared<sx::SystemExtensionManager>(), std::move(identifier),
            [] { return common::ExtensionConnection::forApplication(); }, fnd::systemContinuousClock()));
    }();
    return *handler;
}

SystemExtensionRequestHandler::SystemExtensionRequestHandler(
    std::shared_ptr<sx::ExtensionManaging> manager, std::optional<std::string> extensionBundleIdentifier,
    std::function<common::ExtensionConnection()> extensionConnection, fnd::ContinuousClock& clock)
    : manager_(std::move(manager)),
      identifier_(std::move(extensionBundleIdentifier)),
      extensionConnection_(std::move(extensionConnection)),
      clock_(&clock),
      queue_(kRequestQueueLabel, fnd::SerialQueue::QualityOfService::background) {}

const std::string& SystemExtensionRequestHandler::identifierFor(const char* requestType) const {
    if (!identifier_ || identifier_->empty()) throw RequestError(requestType, sx::errorCodes::missingIdentifier);
    return *identifier_;
}

std::optional<ExtensionProperties> SystemExtensionRequestHandler::check(const Logger* logger) const {
    const std::string& identifier = identifierFor("status");
    const auto copy = asRequest(
        "status", [&] { return std::make_shared<StatusChecker>(logger)->check(*manager_, identifier, queue_); });
    if (!copy) return std::nullopt;
    return propertiesOf(*copy);
}

InstallResult SystemExtensionRequestHandler::install(const Logger* logger) const {
    const std::string& identifier = identifierFor("install");
    return asRequest("install",
                     [&] { return std::make_shared<Installer>(logger)->install(*manager_, identifier, queue_); });
}

void SystemExtensionRequestHandler::uninstall(const Logger* logger) const {
    const std::string& identifier = identifierFor("uninstall");
    asRequest("uninstall", [&] { std::make_shared<Uninstaller>(logger)->uninstall(*manager_, identifier, queue_); });
}

void SystemExtensionRequestHandler::notifyUpdateInProgress(
    bool inProgress, std::optional<common::ExtensionConnection>& connection) const {
    if (!connection) connection.emplace(extensionConnection_());
    connection->setExtensionUpdateInProgress(inProgress);
}

UpdateResult SystemExtensionRequestHandler::update(const Logger* logger) const {
    const std::string& identifier = identifierFor("update");

    // A connection that cannot be formed counts as a failed notice: an extension too old to know
    // the notice fails it the same way, and the update goes ahead at once in both cases.
    std::optional<common::ExtensionConnection> connection;
    try {
        if (logger) logger->log("Notifying extension that update is in progress");
        notifyUpdateInProgress(true, connection);
        if (logger) logger->log("Called setExtensionUpdateInProgress, waiting 2s for ES cache to stabilize");
        clock_->sleep(kUpdateNoticeLead, std::stop_token());
    } catch (const std::exception& error) {
        if (logger) {
            logger->error("Error calling setExtensionUpdateInProgress (expected for older extensions): %{public}@",
                          error);
        }
    }

    if (logger) logger->log("Attempting to update extension");
    std::optional<UpdateResult> result;
    std::exception_ptr failure;
    try {
        result = asRequest("update",
                           [&] { return std::make_shared<Updater>(logger)->update(*manager_, identifier, queue_); });
    } catch (...) {
        failure = std::current_exception();
    }

    if (result == UpdateResult::didUpdate) {
        // The extension keeps the flag: the new copy starts without it.
        if (logger) logger->log("Extension successfully upgraded");
        return *result;
    }
    if (logger) logger->log("No upgrade performed, notifying extension that update is no longer in progress");
    try {
        notifyUpdateInProgress(false, connection);
    } catch (const std::exception&) {
    }
    if (failure) std::rethrow_exception(failure);
    return *result;
}

}  // namespace tarvelon::app
