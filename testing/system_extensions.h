#pragma once

// Tests' hand on the system-extension manager stand-in: lay out its record and policy, act as the
// user who approves a waiting extension, or script the system's callbacks one by one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_extensions/system_extensions.h"

namespace tarvelon::testing {

inline void writeSystemExtensionsState(const platform::system_extensions::SystemExtensionsState& state) {
    platform::system_extensions::SystemExtensionManager().writeState(state);
}

inline platform::system_extensions::SystemExtensionsState systemExtensionsState() {
    return platform::system_extensions::SystemExtensionManager().readState();
}

// Enables every copy of the identifier that awaits the user's approval.
inline void approveSystemExtension(const std::string& identifier) {
    auto state = systemExtensionsState();
    for (auto& copy : state.extensions) {
        if (copy.identifier == identifier && copy.awaitingUserApproval) {
            copy.awaitingUserApproval = false;
            copy.enabled = true;
        }
    }
    writeSystemExtensionsState(state);
}

// A manager that answers as the test says: on submission, the script for the request runs on the
// request's queue and may send any callbacks; `send` delivers more later, in any order, also after
// the requester got its outcome. It keeps every request it was given.
class ScriptedExtensionManager final : public platform::system_extensions::ExtensionManaging {
public:
    using Request = platform::system_extensions::Request;
    using Delegate = platform::system_extensions::RequestDelegate;
    using Callbacks = std::function<void(const Request&, Delegate&)>;
    // The callbacks a submitted request gets at once; none for a request left waiting.
    using Script = std::function<void(const Request&, Delegate&)>;

    void setScript(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
    }

    void submitRequest(std::shared_ptr<Request> request) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            script = script_;
            submitted_.notify_all();
        }
        if (script) send(request, std::move(script));
    }

    // Delivers callbacks on the request's queue, after those already queued.
    void send(const std::shared_ptr<Request>& request, Callbacks callbacks) {
        request->queue().async([request, callbacks = std::move(callbacks)] {
            if (request->delegate()) callbacks(*request, *request->delegate());
        });
    }

    // Returns once every callback queued so far for the request has run.
    static void flush(const Request& request) {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        request.queue().async([done] { done->set_value(); });
        finished.wait();
    }

    // Waits until `count` requests were submitted; false after a minute.
    bool waitForRequests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return submitted_.wait_for(lock, std::chrono::minutes(1), [&] { return requests_.size() >= count; });
    }

    std::vector<std::shared_ptr<Request>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;  // guards script_ and requests_
    std::condition_variable submitted_;
    Script script_;
    std::vector<std::shared_ptr<Request>> requests_;
};

}  // namespace tarvelon::testing
