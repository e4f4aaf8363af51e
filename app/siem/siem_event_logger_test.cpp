#include "app/siem/siem_event_logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/config/agent_config.h"
#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_velmora.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/server.h"
#include "platform/xpc/service_launcher.h"
#include "testing/application_bundle.h"
#include "testing/cert_chain.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace oslog = platform::oslog;
namespace xpc = platform::xpc;
namespace SIEM = common::DaemonToVelmora::SIEM;
using common::EDRConfig;
using common::EventPayload;
using common::EventPayloadFileCoordinator;
using common::SIEMMetrics;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2025-03-04T08:15:02Z.
constexpr double kNow = 1741076102.0;

EDRConfig feed(bool enabled, std::uint64_t polling = 10, std::uint64_t upload = 30) {
    EDRConfig config;
    config.configVersion = "7";
    config.settings.enableEventLogs = enabled;
    config.settings.siemPollingInterval = polling;
    config.settings.siemUploadInterval = upload;
    return config;
}

std::int64_t wholeSeconds(fnd::ContinuousClock::Duration duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// Holds every pause of the loops on the manual clock until the test lets one of that length end,
// so that each loop steps only when asked.
class PauseGate {
public:
    explicit PauseGate(fnd::ManualContinuousClock& clock) {
        clock.setHook([this](fnd::ContinuousClock::Duration duration) { hold(wholeSeconds(duration)); });
    }
    void let(std::int64_t seconds) {
        std::lock_guard lock(mutex_);
        ++allowed_[seconds];
        changed_.notify_all();
    }
    void open(bool isOpen = true) {
        std::lock_guard lock(mutex_);
        open_ = isOpen;
        changed_.notify_all();
    }

private:
    void hold(std::int64_t seconds) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_ || allowed_[seconds] > 0; });
        if (!open_) --allowed_[seconds];
    }

    std::mutex mutex_;  // guards allowed_ and open_
    std::condition_variable changed_;
    std::map<std::int64_t, int> allowed_;
    bool open_ = false;
};

class SIEMEventLoggerTest : public ::testing::Test {
protected:
    SIEMEventLoggerTest() {
        bundle_.build(root_);
        bundle_.signAsOneTeam(root_);
        SIEMLogGatherer::Collaborators collaborators;
        collaborators.openLogStore = [this] { return logStore_.open(); };
        collaborators.clock = [] { return fnd::Date::fromUnixTime(kNow); };
        gatherer_ = std::make_shared<SIEMLogGatherer>(store_, std::move(collaborators));
    }

    ~SIEMEventLoggerTest() override {
        gate_.open();
        logger_.reset();
        if (velmora_) velmora_->stop();
    }

    void makeLogger() {
        logger_ =
            SIEMEventLogger::make(common::velmoraService(fnd::Bundle(root_(bundle_.path))), gatherer_, store_, clock_);
    }

    // The uploader stand-in, in this process, answering each request with `reply`.
    void startVelmora(std::function<SIEM::UploadEventsResult(const SIEM::UploadEventsRequest&)> reply) {
        xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
        velmora_ = std::make_unique<xpc::Server>(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"),
                                                 xpc::executableRequirement("/proc/self/exe"), 0600);
        velmora_->registerRoute(common::DaemonToVelmora::siemUploadEventsToServer(),
                                [this, reply](const SIEM::UploadEventsRequest& request) {
                                    {
                                        std::lock_guard lock(mutex_);
                                        requests_.push_back(request);
                                    }
                                    return reply(request);
                                });
        velmora_->start();
    }

    std::vector<SIEM::UploadEventsRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    void logEntry(const std::string& message) {
        oslog::LogStoreEntry entry;
        entry.dateNanoseconds = static_cast<std::int64_t>(kNow - 1) * 1'000'000'000;
        entry.level = 3;
        entry.subsystem = "com.apple.TCC";
        entry.category = "access";
        entry.process = "tccd";
        entry.composedMessage = message;
        logStore_.append(entry);
    }

    // Stops the feed and waits until its loops have ended.
    void stopFeed() {
        logger_->applyConfig(std::nullopt);
        gate_.open();
        logger_->waitForStoppedLoops();
        gate_.open(false);
    }

    std::size_t startsLogged() const {
        const auto messages = logs_.messages("siem-event-logger");
        return std::count(messages.begin(), messages.end(), "SIEM logger is starting!");
    }

    testing::TempRoot root_;
    testing::LogCapture logs_;
    testing::ApplicationBundle bundle_;
    fnd::ManualContinuousClock clock_;
    PauseGate gate_{clock_};
    oslog::MemoryLogStore logStore_;
    std::shared_ptr<EventPayloadFileCoordinator> store_ = std::make_shared<EventPayloadFileCoordinator>(
        EventPayloadFileCoordinator::LogType::siem,
        common::agentDirectory().appendingPathComponent("siem_events", true),
        EventPayloadFileCoordinator::Config{.maxAllowedUploadFailures = 0});
    std::shared_ptr<SIEMLogGatherer> gatherer_;
    std::mutex mutex_;  // guards requests_
    std::vector<SIEM::UploadEventsRequest> requests_;
    std::unique_ptr<xpc::Server> velmora_;
    std::shared_ptr<SIEMEventLogger> logger_;
};

TEST_F(SIEMEventLoggerTest, FirstPausesFollowTheIntervalsWithTheirFloors) {
    struct Row {
        std::uint64_t polling, upload;
        std::int64_t gatherPause, uploadPause;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Row> rows = {
        {0, 0, 10, 30},     {5, 20, 10, 30},
        {60, 300, 60, 300},  // the defaults
        {11, 31, 11, 31},   {huge, 45, wholeSeconds(fnd::ContinuousClock::Duration::max()), 45},
    };
    makeLogger();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.polling);
        const std::size_t before = clock_.sleeps().size();
        logger_->applyConfig(feed(true, row.polling, row.upload));
        ASSERT_TRUE(clock_.waitForSleeps(before + 2));
        auto pauses = clock_.sleepSeconds();
        pauses.erase(pauses.begin(), pauses.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_THAT(pauses, UnorderedElementsAre(row.gatherPause, row.uploadPause));
        stopFeed();
    }
    EXPECT_EQ(SIEMEventLogger::gatherPauseSeconds(EDRConfig::Settings{}), 60u);
    EXPECT_EQ(SIEMEventLogger::uploadPauseSeconds(EDRConfig::Settings{}), 300u);
}

TEST_F(SIEMEventLoggerTest, OtherSettingsKeepTheLoopsAndTurningOffAndOnStartsAfresh) {
    makeLogger();
    logger_->applyConfig(feed(false));
    EXPECT_TRUE(clock_.sleeps().empty());
    logger_->applyConfig(feed(true, 10, 30));
    ASSERT_TRUE(clock_.waitForSleeps(2));

    // Changed intervals: the loops go on and use them from their next pause.
    logger_->applyConfig(feed(true, 15, 45));
    EXPECT_EQ(startsLogged(), 1u);
    logEntry("buffered");
    gate_.let(10);
    ASSERT_TRUE(clock_.waitForSleeps(3));
    EXPECT_EQ(clock_.sleepSeconds()[2], 15);
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 1);

    // Off and on: the unwritten buffer is dropped and both first pauses run again.
    stopFeed();
    logger_->applyConfig(feed(true, 15, 45));
    ASSERT_TRUE(clock_.waitForSleeps(5));
    auto pauses = clock_.sleepSeconds();
    EXPECT_THAT(std::vector<std::int64_t>(pauses.begin() + 3, pauses.end()), UnorderedElementsAre(15, 45));
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
    EXPECT_EQ(startsLogged(), 2u);
}

// One upload cycle against each kind of reply, with the store holding `stored` payload files.
TEST(SIEMEventLoggerUpload, EachReplyKindSettlesTheHandedOutPayloads) {
    enum class Answer { allStored, oneFailed, notified, noResults, syncFailed, handlerFails, noService };
    struct Row {
        const char* name;
        Answer answer;
        int stored;
        std::size_t pendingAfter;
        std::int64_t filesDeleted;
    };
    const std::vector<Row> rows = {
        {"nothing pending", Answer::allStored, 0, 0, 0},   {"all stored", Answer::allStored, 2, 0, 0},
        {"one upload failed", Answer::oneFailed, 2, 0, 1}, {"portal notice failed", Answer::notified, 2, 0, 0},
        {"no results", Answer::noResults, 2, 2, 0},        {"sync failed", Answer::syncFailed, 2, 2, 0},
        {"handler fails", Answer::handlerFails, 2, 2, 0},  {"no uploader", Answer::noService, 2, 2, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempRoot root;
        testing::LogCapture logs;
        const testing::ApplicationBundle bundle;
        bundle.build(root);
        bundle.signAsOneTeam(root);
        fnd::ManualContinuousClock clock;
        PauseGate gate(clock);
        auto store = std::make_shared<EventPayloadFileCoordinator>(
            EventPayloadFileCoordinator::LogType::siem,
            common::agentDirectory().appendingPathComponent("siem_events", true),
            EventPayloadFileCoordinator::Config{.maxAllowedUploadFailures = 0});
        for (int i = 0; i < row.stored; ++i) store->storePayload("{\"message\":\"x\"}\n", 1);
        SIEMLogGatherer::Collaborators collaborators;
        oslog::MemoryLogStore logStore;
        collaborators.openLogStore = [logStore] { return logStore.open(); };
        auto gatherer = std::make_shared<SIEMLogGatherer>(store, std::move(collaborators));

        std::vector<SIEM::UploadEventsRequest> seen;
        std::mutex seenMutex;  // guards seen
        std::unique_ptr<xpc::Server> velmora;
        if (row.answer != Answer::noService) {
            xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
            velmora = std::make_unique<xpc::Server>(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"),
                                                    xpc::executableRequirement("/proc/self/exe"), 0600);
            velmora->registerRoute(
                common::DaemonToVelmora::siemUploadEventsToServer(), [&](const SIEM::UploadEventsRequest& request) {
                    {
                        std::lock_guard lock(seenMutex);
                        seen.push_back(request);
                    }
                    common::UploadResults results;
                    bool first = true;
                    for (const auto& payload : request.payloads) {
                        switch (row.answer) {
                            case Answer::oneFailed:
                                results.emplace(payload, first ? EventPayload::UploadAttempt::failedToUpload("403")
                                                               : EventPayload::UploadAttempt::completed());
                                break;
                            case Answer::notified:
                                results.emplace(payload,
                                                EventPayload::UploadAttempt::failedToNotifyPortal("500", std::nullopt));
                                break;
                            case Answer::allStored:
                                results.emplace(payload, EventPayload::UploadAttempt::completed());
                                break;
                            default:
                                break;
                        }
                        first = false;
                    }
                    if (row.answer == Answer::syncFailed) {
                        return SIEM::UploadEventsResult::syncFailed(
                            common::VelmoraError(common::VelmoraError::Operation::sync, "offline"));
                    }
                    if (row.answer == Answer::handlerFails) throw std::runtime_error("broken");
                    return SIEM::UploadEventsResult::syncCompleted(results);
                });
            velmora->start();
        }

        auto logger =
            SIEMEventLogger::make(common::velmoraService(fnd::Bundle(root(bundle.path))), gatherer, store, clock);
        logger->applyConfig(feed(true, 10, 30));
        ASSERT_TRUE(clock.waitForSleeps(2));
        gate.let(30);
        // The cycle ends with the next upload pause.
        ASSERT_TRUE(clock.waitForSleeps(3));
        EXPECT_EQ(clock.sleepSeconds()[2], 30);
        EXPECT_TRUE(logs.contains("Uploading " + std::to_string(row.stored) + " event files"));
        EXPECT_TRUE(logs.contains("Sleeping for 30 seconds"));
        logger->applyConfig(std::nullopt);
        gate.open();
        logger->waitForStoppedLoops();

        if (velmora) {
            std::lock_guard lock(seenMutex);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].payloads.size(), static_cast<std::size_t>(row.stored));
            EXPECT_EQ(seen[0].edrConfig, feed(true, 10, 30));
        }
        EXPECT_EQ(store->retrievePendingUploads().size(), row.pendingAfter);
        EXPECT_EQ(logger->currentMetrics().eventsFilesDeleted, row.filesDeleted);
        EXPECT_EQ(logger->currentMetrics(), SIEMMetrics{});
        logger.reset();
        if (velmora) velmora->stop();
    }
}

TEST_F(SIEMEventLoggerTest, MetricsAddTheGatherersCountersToTheStoresDeletionsOnce) {
    makeLogger();
    logEntry("one");
    logEntry("two");
    gatherer_->gatherLogs(feed(true).settings);
    const SIEMMetrics first = logger_->currentMetrics();
    EXPECT_EQ(first.eventsProcessed, 2);
    EXPECT_GT(first.bytesProcessed, 0);
    EXPECT_EQ(logger_->currentMetrics(), SIEMMetrics{});
}

TEST_F(SIEMEventLoggerTest, ShutdownFlushWritesTheBufferOnlyWhileEnabled) {
    makeLogger();
    logEntry("kept");
    gatherer_->gatherLogs(feed(true).settings);
    logger_->flushForShutdown();  // unconfigured
    logger_->applyConfig(feed(false));
    logger_->flushForShutdown();
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 1);
    EXPECT_FALSE(logs_.contains("Writing events to disk for shutdown"));

    logger_->applyConfig(feed(true));
    ASSERT_TRUE(clock_.waitForSleeps(2));  // the gather loop has reset the gatherer
    EXPECT_EQ(gatherer_->currentBuffer().eventCount, 0);
    gatherer_->gatherLogs(feed(true).settings);
    logger_->flushForShutdown();
    EXPECT_TRUE(logs_.contains("Writing events to disk for shutdown"));
    gate_.open();
    logger_->waitForStoppedLoops();
    const auto pending = store_->retrievePendingUploads();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_NE(common::ZStd::decompress(fnd::readFile(pending[0].url.path())).find("\"kept\""), std::string::npos);
}

// The signal path in a process of its own: the helper buffers what log_writer logged, then waits.
struct ShutdownRun {
    int exitStatus = -1;
    std::vector<std::string> storedFiles;
};

ShutdownRun runShutdownChild(const testing::TempRoot& root, const char* mode) {
    const auto written = testing::runProcess({LOG_WRITER, "com.apple.TCC", "access", "2", "entry"});
    EXPECT_EQ(written.exitStatus, 0) << written.standardError;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::execl(SIEM_FEED_HARNESS, SIEM_FEED_HARNESS, mode, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[64];
    while (output.find("ready\n") == std::string::npos) {
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    EXPECT_EQ(output, "ready\n");
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ShutdownRun run;
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::string folder = root("/Library/Application Support/Tarvelon/TarvelonAgent/siem_events");
    if (std::filesystem::exists(folder)) {
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            if (file.path().extension() == ".zst") run.storedFiles.push_back(file.path());
        }
    }
    return run;
}

TEST(SIEMEventLoggerShutdown, SIGTERMWritesTheBufferedEntriesBeforeExiting) {
    testing::TempRoot root;
    const ShutdownRun run = runShutdownChild(root, "enabled");
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_EQ(run.storedFiles.size(), 1u);
    const std::string content = common::ZStd::decompress(fnd::readFile(run.storedFiles[0]));
    EXPECT_NE(content.find("\"entry 0\""), std::string::npos) << content;
    EXPECT_NE(content.find("\"entry 1\""), std::string::npos) << content;
}

TEST(SIEMEventLoggerShutdown, SIGTERMWhileDisabledWritesNothing) {
    testing::TempRoot root;
    const ShutdownRun run = runShutdownChild(root, "disabled");
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.storedFiles.empty());
}

// Reads `child`'s output until it holds `line` or two minutes pass.
std::string readUntil(int descriptor, const std::string& line) {
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (output.find(line) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{descriptor, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    return output;
}

// Every process whose program is the file at `path`.
std::vector<pid_t> processesRunning(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && program == path) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

// The feed in the harness, placed as a test bundle's main executable, uploads through the built
// `Velmora` to the test portal over HTTPS.
class SIEMFeedEndToEnd : public ::testing::Test {
protected:
    SIEMFeedEndToEnd() {
        testing::trustChain(chain_);
        bundle_.build(root_);
        install(SIEM_FEED_HARNESS, bundle_.executablePath(root_));
        install(VELMORA_EXECUTABLE, bundle_.velmoraExecutablePath(root_));
        common::AgentConfig agent;
        agent.agentVersion = "4.5.6";
        agent.apiURLString = portal_.apiURL();
        agent.apiKey = "key";
        agent.agentID = 42;
        root_.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist",
                        fnd::encodePropertyList(agent));
    }

    ~SIEMFeedEndToEnd() override {
        if (harness_ > 0) {
            ::kill(harness_, SIGKILL);
            ::waitpid(harness_, nullptr, 0);
        }
        for (const pid_t pid : processesRunning(bundle_.velmoraExecutablePath(root_))) ::kill(pid, SIGKILL);
    }

    static void install(const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
    }

    // Starts the harness in upload mode and returns what it printed once its cycle had ended.
    std::string runOneCycle() {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string executable = bundle_.executablePath(root_);
        const std::string log = root_("/feed.log");
        harness_ = ::fork();
        if (harness_ == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::execl(executable.c_str(), executable.c_str(), "upload", log.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        const std::string output = readUntil(pipeEnds[0], "uploaded\n");
        ::close(pipeEnds[0]);
        return output;
    }

    // SIGTERM, as the daemon is stopped; the harness's exit status.
    int terminate() {
        ::kill(harness_, SIGTERM);
        int status = 0;
        ::waitpid(harness_, &status, 0);
        harness_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string feedLog() const { return fnd::fileExists(root_("/feed.log")) ? fnd::readFile(root_("/feed.log")) : ""; }

    testing::TempRoot root_;
    testing::LogCapture logs_;
    testing::CertChain chain_;
    testing::TestPortal portal_{chain_};
    testing::ApplicationBundle bundle_;
    pid_t harness_ = -1;
};

TEST_F(SIEMFeedEndToEnd, LoggedEntriesReachThePortalAsCompressedNDJSONFilesAndTheStoreEndsEmpty) {
    const auto written = testing::runProcess({LOG_WRITER, "com.apple.TCC", "access", "3", "entry"});
    ASSERT_EQ(written.exitStatus, 0) << written.standardError;
    // One presigned URL per record: the harness writes each record into a payload file of its own.
    fnd::Value reply = fnd::Value::object();
    reply.set("time", fnd::Value(1000));
    fnd::Value::Array urls;
    for (const char* name : {"s0", "s1", "s2"}) urls.emplace_back(portal_.storageURL(name, "sig=x"));
    reply.set("presigned_urls", fnd::Value(urls));
    portal_.setDefault(testing::TestPortal::Route::sync, {200, fnd::writeJSON(reply)});

    ASSERT_EQ(runOneCycle(), "uploaded\n") << feedLog();

    std::vector<std::string> lines;
    for (const char* name : {"s0", "s1", "s2"}) {
        const auto stored = portal_.stored(name);
        ASSERT_TRUE(stored) << name << feedLog();
        lines.push_back(common::ZStd::decompress(*stored));
    }
    std::sort(lines.begin(), lines.end());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(lines[i].back(), '\n');
        const auto record = fnd::parseJSON(lines[i].substr(0, lines[i].size() - 1));
        EXPECT_EQ(*record.find("message"), fnd::Value("entry " + std::to_string(i)));
        EXPECT_EQ(*record.find("subsystem"), fnd::Value("com.apple.TCC"));
    }
    const auto notices = portal_.journal(testing::TestPortal::Route::notice);
    ASSERT_EQ(notices.size(), 3u);
    for (const auto& notice : notices) {
        EXPECT_EQ(notice.method, "PUT");
        EXPECT_THAT(notice.path, ::testing::StartsWith("/api/logs/uploads/"));
    }

    EventPayloadFileCoordinator store(EventPayloadFileCoordinator::LogType::siem,
                                      common::agentDirectory().appendingPathComponent("siem_events", true));
    EXPECT_TRUE(store.retrievePendingUploads().empty());
    EXPECT_EQ(terminate(), 0) << feedLog();
}

}  // namespace
}  // namespace tarvelon::app
