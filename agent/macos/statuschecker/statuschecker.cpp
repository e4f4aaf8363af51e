#include "agent/macos/statuschecker/statuschecker.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/global/global.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::statuschecker {
namespace {

using gostd::Error;
using gostd::Result;
using gostd::Unexpected;

}  // namespace

sysex::SysextStatusResult defaultClient::GetSysextStatus() {
    auto client = sysex::NewSystemExtensionClient();
    if (!client) {
        vlib::log::Error("Error checking sysex status: " + client.error().text());
        sysex::SysextStatusResult failed;
        failed.status.ExtensionStatus = "unknown";
        failed.status.NetworkFilterPreauthorizationStatus = "unknown";
        failed.err = client.error();
        return failed;
    }
    sysex::SysextStatusResult result = (*client)->GetSysextStatus();
    (*client)->Close();
    if (result.err) vlib::log::Error("Error checking sysex status: " + result.err->text());
    return result;
}

bool agentHasFullDiskAccess() {
    const std::string path = platform::foundation::rootedPath("/Library/Preferences/com.apple.TimeMachine.plist");
    platform::foundation::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return file.valid();
}

void defaultChangeAction() {
    vlib::log::Info("Triggering new task-only survey due to SetupStatus change");
    global::SetAcceleratedProcessing(true);
    std::thread([] { surveyloop::TriggerSurvey(surveyloop::kTasksOnly); }).detach();
}

StatusChecker::StatusChecker(ChangeAction onChanged, Collaborators collaborators)
    : onChanged(onChanged ? std::move(onChanged) : ChangeAction(defaultChangeAction)),
      collaborators(std::move(collaborators)) {}

StatusChecker::~StatusChecker() { stop(); }

Result<std::shared_ptr<StatusChecker::sysexChecker>> StatusChecker::newSysexChecker() const {
    auto created = std::make_shared<sysexChecker>();
    created->source = collaborators.source ? collaborators.source : std::make_shared<defaultClient>();
    created->AgentFDA = agentHasFullDiskAccess();
    sysex::SysextStatusResult read = created->source->GetSysextStatus();
    if (read.err) {
        vlib::log::Warn("Error getting currentSetupStatus sysex status: " + read.err->text());
        return Unexpected(*read.err);
    }
    created->Status = std::move(read.status);
    return created;
}

void StatusChecker::start() {
    {
        std::lock_guard lock(mu);
        if (checker) return;
    }
    std::lock_guard lock(threadsMutex);
    {
        std::lock_guard loop(loopMutex);
        if (stopped) return;
    }
    threads.emplace_back([this](std::stop_token stop) {
        creationLoop(stop);
        bool running = false;
        {
            std::lock_guard lock(mu);
            running = checker != nullptr;
        }
        if (running && !stop.stop_requested()) std::call_once(pollingOnce, [&] { pollingLoop(stop); });
    });
}

void StatusChecker::creationLoop(std::stop_token stop) {
    vlib::context::Sleeper& sleeper = collaborators.sleeper ? *collaborators.sleeper : vlib::context::systemSleeper();
    const vlib::context::Context context = vlib::context::FromStopToken(stop);
    for (int attempt = 1;; ++attempt) {
        auto created = newSysexChecker();
        if (created) {
            vlib::log::Info("sysexChecker started successfully");
            std::lock_guard lock(mu);
            checker = std::move(*created);
            return;
        }
        vlib::log::Warnf("error creating sysexChecker: %v. Will try again in 5 seconds", created.error());
        if (attempt == kCreationAttempts) {
            const Error failed = gostd::Errorf("failed to create sysexChecker after %d attempts: %w", kCreationAttempts,
                                               created.error());
            vlib::log::Error(failed.text());
            vlib::bugsnag::Error("sysex error", "sysex", failed);
            return;
        }
        if (sleeper.Sleep(context, kCreationPause)) return;
    }
}

void StatusChecker::pollingLoop(std::stop_token stop) {
    surveyloop::WaitClock& clock = collaborators.clock ? *collaborators.clock : surveyloop::systemWaitClock();
    std::unique_lock lock(loopMutex);
    auto next = clock.now() + kPollInterval;
    vlib::log::Info("SetupChecker started");
    while (!stopped && !stop.stop_requested()) {
        clock.waitUntil(loopWake, lock, next);
        if (stopped || stop.stop_requested()) break;
        if (clock.now() < next) continue;
        next += kPollInterval;
        lock.unlock();
        const bool changed = update();
        if (changed) onChanged();
        lock.lock();
    }
    vlib::log::Info("SetupChecker stopped");
    std::lock_guard guard(mu);
    checker.reset();
}

bool StatusChecker::update() {
    std::lock_guard lock(mu);
    if (!checker) {
        err = Error("sysexChecker is not running");
        return false;
    }
    sysex::SysextStatusResult read = checker->source->GetSysextStatus();
    if (read.err) {
        vlib::log::Warn("Error getting currentSetupStatus sysex status: " + read.err->text());
        vlib::log::Error("Error checking sysex status: " + read.err->text());
        vlib::log::Error("Error checking sysex status: " + read.err->text());
        err = read.err;
        return false;
    }
    const bool agentFDA = agentHasFullDiskAccess();
    if (agentFDA == checker->AgentFDA && read.status.Equals(&checker->Status)) return false;
    checker->AgentFDA = agentFDA;
    checker->Status = std::move(read.status);
    return true;
}

Result<CheckerStatus> StatusChecker::get() const {
    std::lock_guard lock(mu);
    if (!checker) return Unexpected(Error("get() called on a sysexChecker that was not started"));
    return CheckerStatus{checker->Status, checker->AgentFDA};
}

void StatusChecker::stop() {
    {
        std::lock_guard lock(loopMutex);
        stopped = true;
    }
    loopWake.notify_all();
    std::vector<std::jthread> running;
    {
        std::lock_guard lock(threadsMutex);
        running = std::move(threads);
        threads.clear();
    }
    for (auto& thread : running) thread.request_stop();
    running.clear();
}

namespace {

std::mutex processMutex;  // guards processChecker
StatusChecker* processChecker = nullptr;

}  // namespace

void Start(ChangeAction onChanged) {
    StatusChecker* checker = nullptr;
    {
        std::lock_guard lock(processMutex);
        // Created once and never destroyed: its loops run for the life of the process.
        if (!processChecker) processChecker = new StatusChecker(std::move(onChanged));
        checker = processChecker;
    }
    checker->start();
}

Result<CheckerStatus> GetStatus() {
    std::lock_guard lock(processMutex);
    if (!processChecker) return Unexpected(Error("statusChecker not initialized"));
    return processChecker->get();
}

}  // namespace tarvelon::agent::statuschecker
