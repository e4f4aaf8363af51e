// The SIEM feed in a process of its own, for tests.
//
//   siem_feed_harness enabled|disabled
//     Makes the daemon's SIEM store, gatherer and logger (with an uploader that is never reached and
//     loops that pause for an hour), applies a configuration with event logs on or off, gathers
//     what the log store holds into the buffer, prints "ready" and waits for a signal.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/siem_event_logger.h"
#include "common/locations/shared_locations.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/peer_requirement.h"

using namespace tarvelon;

namespace {

std::shared_ptr<common::EventPayloadFileCoordinator> makeStore() {
    return std::make_shared<common::EventPayloadFileCoordinator>(
        common::EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true));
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
    while (true) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    platform::oslog::setStandardErrorEnabled(false);
    common::EDRConfig config;
    config.settings.enableEventLogs = std::strcmp(argv[1], "enabled") == 0;
    config.settings.siemPollingInterval = 3600;
    config.settings.siemUploadInterval = 3600;
    waitForSignal(config);
}
