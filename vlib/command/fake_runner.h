#pragma once

// A `Runner` for tests: records every command with its deadline and answers with scripted
// results, in order. A command without a scripted result fails with "fake runner: nothing scripted
// for <command line>".

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "vlib/command/command.h"

namespace tarvelon::vlib::command {

class FakeRunner final : public Runner {
public:
    struct Call {
        Command command;
        std::optional<context::Clock::time_point> deadline;
    };

    // The next unanswered call gets `result` (success texts are returned as they are).
    void script(gostd::Result<std::string> result) {
        std::lock_guard lock(mutex_);
        results_.push_back(std::move(result));
    }
    // Every call without a scripted result goes to `handler`.
    void setHandler(std::function<gostd::Result<std::string>(const Command&)> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    gostd::Result<std::string> Run(const context::Context& context, const Command& command) override {
        std::function<gostd::Result<std::string>(const Command&)> handler;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({command, context.Deadline()});
            if (!results_.empty()) {
                auto result = std::move(results_.front());
                results_.pop_front();
                return result;
            }
            handler = handler_;
        }
        if (handler) return handler(command);
        return tl::unexpected(gostd::Error("fake runner: nothing scripted for " + command.String()));
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::deque<gostd::Result<std::string>> results_;
    std::function<gostd::Result<std::string>(const Command&)> handler_;
};

}  // namespace tarvelon::vlib::command
