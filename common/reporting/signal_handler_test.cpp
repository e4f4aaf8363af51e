#include "common/reporting/signal_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <sstream>
#include <thread>

namespace tarvelon::common {
namespace {

// Both actions wait here for each other: they meet only when they run at the same time.
class Meeting {
public:
    explicit Meeting(int expected) : remaining_(expected) {}
    bool arriveAndWait() {
        std::unique_lock lock(mutex_);
        if (--remaining_ == 0) changed_.notify_all();
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return remaining_ == 0; });
    }

private:
    std::mutex mutex_;  // guards remaining_
    std::condition_variable changed_;
    int remaining_;
};

// In the child: two actions for SIGTERM, then a real SIGTERM, then waiting to be ended.
[[noreturn]] void runTwoActionsOnSigterm() {
    auto meeting = std::make_shared<Meeting>(2);
    const platform::oslog::Logger log("signal-test");
    SignalHandler::shared().registerAction(SIGTERM, "first", [meeting, log] {
        log.log("first finished %{public}s", meeting->arriveAndWait() ? "together" : "alone");
    });
    SignalHandler::shared().registerAction(SIGTERM, "second", [meeting, log] {
        const bool together = meeting->arriveAndWait();
        // A slower action: the exit waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log.log("second finished %{public}s", together ? "together" : "alone");
    });
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
}

// Messages of the two categories, in the order the child wrote them to standard error.
std::vector<std::string> messagesIn(const std::string& output) {
    std::vector<std::string> messages;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        for (const char* category : {"[signal-handler] ", "[signal-test] "}) {
            const auto at = line.find(category);
            if (at == std::string::npos) continue;
            const auto colon = line.find(": ", at);
            if (colon != std::string::npos) messages.push_back(line.substr(colon + 2));
        }
    }
    return messages;
}

MATCHER(RunsBothActionsThenExits, "") {
    const auto messages = messagesIn(arg);
    const std::vector<std::string> handler = {
        "Registering action for signal 15: first",
        "Registering action for signal 15: second",
        "Handling signal 15 with 2 actions",
        "Launching action: first",
        "Launching action: second",
        "Waiting for actions to complete",
        "All actions completed, exiting",
    };
    std::vector<std::string> own;
    for (const auto& m : messages) {
        if (!m.ends_with("together") && !m.ends_with("alone")) own.push_back(m);
    }
    const auto position = [&](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto last = static_cast<std::ptrdiff_t>(messages.size()) - 1;
    const bool ok = own == handler && position("first finished together") < last &&
                    position("second finished together") < last &&
                    position("Launching action: first") < position("first finished together") &&
                    position("Launching action: second") < position("second finished together");
    if (!ok) {
        *result_listener << "messages:";
        for (const auto& m : messages) *result_listener << "\n  " << m;
    }
    return ok;
}

class SignalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalHandlerTest, ActionsForSigtermRunTogetherThenTheProcessExitsWithZero) {
    EXPECT_EXIT(runTwoActionsOnSigterm(), ::testing::ExitedWithCode(0), RunsBothActionsThenExits());
}

TEST_F(SignalHandlerTest, AnActionThatThrowsSomethingOtherThanAnExceptionStillEndsWithZero) {
    EXPECT_EXIT(
        {
            SignalHandler::shared().registerAction(SIGTERM, "throws a number", [] { throw 42; });
            SignalHandler::shared().registerAction(SIGTERM, "throws text", [] { throw "text"; });
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0),
        "Action throws (a number|text) ended with an error of unknown type(.|\n)*"
        "Action throws (a number|text) ended with an error of unknown type(.|\n)*All actions completed, exiting");
}

// Counts deliveries seen by a reaction, and lets the test wait for a count.
class Counter {
public:
    void add(int amount) {
        std::lock_guard lock(mutex_);
        count_ += amount;
        changed_.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; }) && count_ == count;
    }

private:
    std::mutex mutex_;  // guards count_
    std::condition_variable changed_;
    int count_ = 0;
};

TEST_F(SignalHandlerTest, AReactionAloneRunsAtEachDeliveryAndTheProcessGoesOn) {
    EXPECT_EXIT(
        {
            auto counter = std::make_shared<Counter>();
            SignalHandler::shared().setReaction(SIGTERM, [counter] { counter->add(100); });
            // The latest reaction replaces the earlier one.
            SignalHandler::shared().setReaction(SIGTERM, [counter] { counter->add(1); });
            ::kill(::getpid(), SIGTERM);
            if (!counter->waitFor(1)) ::_exit(2);
            ::kill(::getpid(), SIGTERM);
            if (!counter->waitFor(2)) ::_exit(3);
            ::_exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(SignalHandlerTest, AReactionRunsBesideTheActionsWhichEndTheProcess) {
    EXPECT_EXIT(
        {
            auto meeting = std::make_shared<Meeting>(2);
            const platform::oslog::Logger log("signal-test");
            SignalHandler::shared().setReaction(SIGTERM, [meeting, log] {
                log.log("reaction %{public}s", meeting->arriveAndWait() ? "met the action" : "ran alone");
            });
            SignalHandler::shared().registerAction(SIGTERM, "action", [meeting, log] {
                log.log("action %{public}s", meeting->arriveAndWait() ? "met the reaction" : "ran alone");
            });
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), "(reaction met the action|action met the reaction)(.|\n)*All actions completed");
}

TEST_F(SignalHandlerTest, UnregisteredSignalKeepsItsDefaultAction) {
    EXPECT_EXIT(
        {
            SignalHandler::shared().registerAction(SIGTERM, "unused", [] {});
            ::raise(SIGINT);
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGINT), "Registering action for signal 15: unused");
}

TEST_F(SignalHandlerTest, ForkedChildTakesTheDefaultActionAndLeavesTheParentAlone) {
    EXPECT_EXIT(
        {
            SignalHandler::shared().registerAction(SIGTERM, "parent", [] {});
            const pid_t child = ::fork();
            if (child == 0) {
                ::raise(SIGTERM);
                ::_exit(1);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // A pass started in the parent would have ended it with status 0 by now.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(SignalHandlerTest, SignalsThatCannotBeWatchedAreLogged) {
    EXPECT_EXIT(
        {
            SignalHandler::shared().registerAction(SIGKILL, "never", [] {});
            ::_exit(3);
        },
        ::testing::ExitedWithCode(3), "Could not watch signal 9: Invalid argument");
}

}  // namespace
}  // namespace tarvelon::common
