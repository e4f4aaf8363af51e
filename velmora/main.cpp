// Velmora: the uploader XPC service inside the application bundle, started on demand by the daemon.
// It serves its three routes until the process is ended; there is no orderly stop.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/config/agent_config.h"
#include "common/locations/shared_locations.h"
#include "common/reporting/bugsnag.h"
#include "platform/foundation/bundle.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/server.h"
#include "velmora/label_rule_processor.h"
#include "velmora/upload_retrier.h"
#include "velmora/velmora_service.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

// How long a failed start waits for its report to reach the service: exiting at once would lose
// the only sign of a broken enrolment.
constexpr std::chrono::seconds kStartupReportDeadline{2};

// The reports being sent, so that a failed start can wait for them.
struct ReportDeliveries {
    std::mutex mutex;  // guards running
    std::condition_variable finished;
    int running = 0;

    void start(std::function<void()> operation) {
        {
            std::lock_guard lock(mutex);
            ++running;
        }
        std::thread([this, operation = std::move(operation)] {
            operation();
            std::lock_guard lock(mutex);
            --running;
            finished.notify_all();
        }).detach();
    }

    void waitForAll(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex);
        finished.wait_for(lock, limit, [this] { return running == 0; });
    }
};

[[noreturn]] void quit(int status) {
    platform::oslog::flush();
    // Threads (the retrier, the reporter's senders) are still running: no static destructors.
    ::_exit(status);
}

}  // namespace

int main() {
    const fnd::Bundle& bundle = fnd::Bundle::main();
    platform::oslog::setDefaultSubsystem(bundle.bundleIdentifier().value_or(""));
    const platform::oslog::Logger logger("main");

    // Lives for the whole process: sending threads may outlast any scope.
    static ReportDeliveries deliveries;
    common::Bugsnag::Options reporterOptions;
    reporterOptions.startOperation = [](std::function<void()> operation) { deliveries.start(std::move(operation)); };
    const std::unique_ptr<common::Bugsnag> bugsnag =
        common::Bugsnag::makeFromInstalledFiles(std::move(reporterOptions));
    velmora::BugsnagErrorReporter reporter(*bugsnag);

    std::unique_ptr<platform::xpc::Server> server;
    try {
        server = platform::xpc::Server::forXPCService(bundle);
    } catch (const std::exception& error) {
        logger.fault("Unable to serve the XPC service of this bundle, quitting: %{public}@", error);
        quit(1);
    }

    velmora::UploadRetrier uploadRetrier;
    const fnd::URL agentDirectory = common::agentDirectory();
    velmora::LabelRuleProcessor labelRuleProcessor(
        agentDirectory.appendingPathComponent("labels", true).path(),
        agentDirectory.appendingPathComponent("labels_incoming", true).path());

    logger.log("Velmora service version %{public}s is starting", bundle.shortVersion().value_or("<unknown>"));

    std::optional<common::AgentConfig> agentConfig;
    try {
        agentConfig = common::AgentConfig::read();
    } catch (const std::exception& error) {
        logger.fault("Unable to parse agentConfig, quitting: %{public}@", error);
        reporter.report(common::ErrorClass::initialization, std::string("Velmora failed to start: ") + error.what(),
                        std::nullopt, platform::foundation::SourceLocation::current());
        deliveries.waitForAll(kStartupReportDeadline);
        quit(1);
    }

    uploadRetrier.start();

    velmora::VelmoraService service(std::move(*agentConfig), {uploadRetrier, labelRuleProcessor, reporter});
    service.registerRoutes(*server);

    logger.log("Velmora service started!");
    try {
        server->start();
    } catch (const std::exception& error) {
        logger.fault("Unable to serve the XPC service of this bundle, quitting: %{public}@", error);
        quit(1);
    }
    for (;;) ::pause();
}
