// The SIEM feed in a process of its own, for tests.
//
//   siem_feed_harness enabled|disabled
//     Makes the daemon's SIEM store, gatherer and logger (with an uploader that is never reached and
//     loops that pause for an hour), applies a configuration with event logs on or off, gathers
//     what the log store holds into the buffer, prints "ready" and waits for a signal.
//
//   siem_feed_harness upload <log file>
//     Placed as the main executable of a test application bundle, so that the bundle's uploader
//     service admits it: runs the feed with the daemon's store, gatherer and the bundle's
//     `Velmora`, its loops pausing on a virtual clock that lets exactly one gather, then one upload
//     cycle through. Prints "uploaded" when that cycle has ended and waits for a signal. Its
//     standard error (which the uploader it starts keeps) goes to the log file.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/siem/siem_event_logger.h"
#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/bundle.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/peer_requirement.h"

using namespace tarvelon;
namespace fnd = platform::foundation;

namespace {

constexpr std::int64_t kGatherPause = 3600;  // reaches back over everything logged before the start
constexpr std::int64_t kUploadPause = 30;

std::shared_ptr<common::EventPayloadFileCoordinator> makeStore() {
    return std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
}

[[noreturn]] void parkForever() {
    while (true) ::pause();
}

[[noreturn]] void waitForSignal(const common::EDRConfig& config) {
    auto store = makeStore();
    auto gatherer = std::make_shared<app::SIEMLogGatherer>(store);
    auto logger = app::SIEMEventLogger::make(
        platform::xpc::Client::forMachService("com.tarvelon.unreached",
                                              platform::xpc::executableRequirement("/proc/self/exe")),
        gatherer, store);
    logger->applyConfig(config);
    gatherer->gatherLogs(config.settings);
    std::printf("ready\n");
    std::fflush(stdout);
    parkForever();
}

// Lets the first gather pause end, then the first upload pause once that gather is done (the gather
// loop's second pause), and reports the end of the upload cycle (the upload loop's second pause).
// Every other pause is held for good: the process ends by its signal.
class OneCycleGate {
public:
    void pause(fnd::ContinuousClock::Duration duration) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
        std::unique_lock lock(mutex_);
        if (seconds == kGatherPause) {
            if (++gatherPauses_ == 1) return;
            gathered_ = true;
            changed_.notify_all();
        } else if (seconds == kUploadPause) {
            if (++uploadPauses_ == 1) {
                changed_.wait(lock, [&] { return gathered_; });
                return;
            }
            std::printf("uploaded\n");
            std::fflush(stdout);
        }
        lock.unlock();
        parkForever();
    }

private:
    std::mutex mutex_;  // guards the counts and gathered_
    std::condition_variable changed_;
    int gatherPauses_ = 0;
    int uploadPauses_ = 0;
    bool gathered_ = false;
};

[[noreturn]] void uploadOneCycle(const common::EDRConfig& config) {
    static fnd::ManualContinuousClock clock;
    static OneCycleGate gate;
    clock.setHook([](fnd::ContinuousClock::Duration duration) { gate.pause(duration); });
    auto store = makeStore();
    auto gatherer = std::make_shared<app::SIEMLogGatherer>(store);
    auto logger = app::SIEMEventLogger::make(common::velmoraService(fnd::Bundle::main()), gatherer, store, clock);
    logger->applyConfig(config);
    parkForever();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    common::EDRConfig config;
    if (mode == "upload" && argc == 3) {
        const int log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) return 65;
        ::close(log);
        config.settings.enableEventLogs = true;
        config.settings.siemPollingInterval = kGatherPause;
        config.settings.siemUploadInterval = kUploadPause;
        // Every record its own payload file, and the buffer written out before the first upload.
        config.settings.siemUncompressedMaximumChunkSize = 1;
        config.settings.siemMinimumBytesForPreUploadFlush = 1;
        uploadOneCycle(config);
    }
    if (argc != 2) return 64;
    platform::oslog::setStandardErrorEnabled(false);
    config.settings.enableEventLogs = mode == "enabled";
    config.settings.siemPollingInterval = 3600;
    config.settings.siemUploadInterval = 3600;
    waitForSignal(config);
}
