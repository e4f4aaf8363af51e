#include "agent/macos/crashdump/crashdump.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/foundation/base64.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/file/file.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::agent::crashdump {
namespace {

using SystemTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

SystemTime createdAt(const std::string& path) {
    auto status = vlib::file::Stat(path);
    EXPECT_TRUE(status) << path;
    if (!status) return {};
    const timespec when = status->birthTime ? *status->birthTime : status->status.st_ctim;
    return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(when.tv_sec) + std::chrono::nanoseconds(when.tv_nsec)));
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// File times are coarse: two files written one after the other can share one. Writes the file
// anew until its creation time is strictly later than `after`.
SystemTime writeCreatedAfter(const std::string& path, const std::string& bytes, SystemTime after) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::filesystem::remove(path);
        writeBytes(path, bytes);
        const SystemTime created = createdAt(path);
        if (created > after) return created;
    }
    ADD_FAILURE() << "no later creation time for " << path;
    return {};
}

class CrashdumpTest : public ::testing::Test {
protected:
    void SetUp() override { directory = root.makeDirectory("/Library/Logs/DiagnosticReports"); }

    // A watcher that records what it sends; its creation time is `created`.
    std::unique_ptr<Watcher> makeWatcher(SystemTime created, surveyloop::WaitClock* clock = nullptr) {
        now = created;
        Collaborators collaborators;
        collaborators.report = [this](const std::string& path, const std::string& text) {
            std::lock_guard lock(mutex);
            sent.emplace_back(path, text);
            changed.notify_all();
        };
        collaborators.now = [this] { return now.load(); };
        collaborators.clock = clock;
        return std::make_unique<Watcher>(std::move(collaborators));
    }

    std::vector<std::pair<std::string, std::string>> sentReports() {
        std::lock_guard lock(mutex);
        return sent;
    }

    testing::TempRoot root;
    std::string directory;
    std::atomic<SystemTime> now{};
    std::mutex mutex;  // guards sent
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> sent;
};

TEST(CrashdumpMatcher, OursEndInIpsAndBeginWithAPrefixInExactCase) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"com.tarvelon.sysext-2025-03-09-140507.ips", true},
        {"Velmora-2025-03-09-140507.ips", true},
        {"Tarvelon-2025-03-09-140507.ips", true},
        {"TarvelonAgent-2025-03-09-140507.ips", false},
        {"Safari-2025-03-09-140507.ips", false},
        {"Tarvelon-2025-03-09-140507.ips.txt", false},
        {"Tarvelon-2025-03-09-140507.crash", false},
        {"tarvelon-2025-03-09-140507.ips", false},
        {"VELMORA-1.ips", false},
        {"com.tarvelon.sysext.ips", false},
        {".ips", false},
        {"ips", false},
    };
    for (const auto& [name, matches] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(defaultMatcher().matches(name), matches);
    }
}

TEST_F(CrashdumpTest, AReportCreatedAfterTheLastCheckIsSentOnceWithItsText) {
    const std::string old = directory + "/Tarvelon-old.ips";
    writeBytes(old, "old report");
    const SystemTime oldCreated = createdAt(old);
    const std::string fresh = directory + "/com.tarvelon.sysext-new.ips";
    const SystemTime freshCreated = writeCreatedAfter(fresh, "{\"crash\": true}\n", oldCreated);
    writeCreatedAfter(directory + "/Safari-new.ips", "not ours", oldCreated);

    auto watcher = makeWatcher(oldCreated);
    const SystemTime tick = freshCreated + 1s;
    watcher->scan(tick);
    EXPECT_THAT(sentReports(), ElementsAre(Pair(fresh, platform::foundation::base64Encode("{\"crash\": true}\n"))));
    EXPECT_EQ(watcher->lastCheck(), tick);

    watcher->scan(tick + kScanInterval);
    EXPECT_EQ(sentReports().size(), 1u);
    EXPECT_EQ(watcher->lastCheck(), tick + kScanInterval);
}

TEST_F(CrashdumpTest, AReportCreatedBetweenTheTickAndTheListingIsSentAgainNextTime) {
    const std::string report = directory + "/Velmora-late.ips";
    writeBytes(report, "late");
    const SystemTime created = createdAt(report);
    auto watcher = makeWatcher(created - 1s);
    // The tick came before the file; the last check becomes the tick, not the listing's time.
    watcher->scan(created - 1ms);
    watcher->scan(created + kScanInterval);
    EXPECT_EQ(sentReports().size(), 2u);
}

TEST_F(CrashdumpTest, AMissingFolderMovesTheCheckTimeAndAnUnlistableOneDoesNot) {
    vlib::log::fakes::LogCapture logs;
    const SystemTime start = std::chrono::system_clock::now();

    std::filesystem::remove_all(directory);
    auto watcher = makeWatcher(start);
    watcher->scan(start + kScanInterval);
    EXPECT_EQ(watcher->lastCheck(), start + kScanInterval);

    writeBytes(directory, "a file where the folder belongs");
    watcher->scan(start + 2 * kScanInterval);
    EXPECT_EQ(watcher->lastCheck(), start + kScanInterval);

    EXPECT_THAT(logs.entries(),
                ElementsAre("warn unable to list " + directory + ": open " + directory + ": not a directory"));
    EXPECT_TRUE(sentReports().empty());
}

TEST_F(CrashdumpTest, AnOversizedReportIsSentCutAt32MiB) {
    const std::string path = directory + "/Tarvelon-big.ips";
    {
        std::ofstream out(path, std::ios::binary);
        out << "head";
    }
    ASSERT_EQ(::truncate(path.c_str(), 40 * 1024 * 1024), 0);
    auto watcher = makeWatcher(createdAt(path) - 1s);
    watcher->scan(std::chrono::system_clock::now());

    const auto reports = sentReports();
    ASSERT_EQ(reports.size(), 1u);
    std::string expected(kReportLimit, '\0');
    expected.replace(0, 4, "head");
    EXPECT_TRUE(reports[0].second == platform::foundation::base64Encode(expected));
}

// Transport of a reporter that keeps what it sends.
struct SentReports {
    std::mutex mutex;  // guards bodies
    std::vector<nlohmann::json> bodies;
    vlib::bugsnag::Transport transport() {
        return [this](const std::string& url, const auto&,
                      const std::string& body) -> std::optional<platform::gostd::Error> {
            std::lock_guard lock(mutex);
            if (url.find("notify") != std::string::npos) bodies.push_back(nlohmann::json::parse(body));
            return std::nullopt;
        };
    }
};

std::unique_ptr<vlib::bugsnag::Reporter> makeReporter(SentReports& sent, vlib::command::FakeRunner& runner) {
    runner.setHandler([](const vlib::command::Command&) -> platform::gostd::Result<std::string> { return "14.4.1"; });
    vlib::bugsnag::ReporterOptions options;
    options.notifyEndpoint = "http://127.0.0.1:9/notify";
    options.sessionsEndpoint = "http://127.0.0.1:9/sessions";
    options.now = [] { return std::chrono::system_clock::from_time_t(1'700'000'000); };
    options.transport = sent.transport();
    options.runner = &runner;
    options.monitorCrashes = false;
    auto reporter = std::make_unique<vlib::bugsnag::Reporter>(std::move(options));
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", "0123456789abcdef0123456789abcdef");
    return reporter;
}

TEST_F(CrashdumpTest, SeveralReportsOfOneScanPassTheHourlyThrottleOnce) {
    SentReports sent;
    vlib::command::FakeRunner runner;
    auto reporter = makeReporter(sent, runner);

    const std::string first = directory + "/Tarvelon-1.ips";
    writeBytes(first, "one");
    const SystemTime created = createdAt(first);
    writeBytes(directory + "/Velmora-2.ips", "two");
    writeBytes(directory + "/com.tarvelon.sysext-3.ips", "three");

    Collaborators collaborators;
    collaborators.reporter = reporter.get();
    collaborators.now = [created] { return created - 1s; };
    Watcher watcher(std::move(collaborators));
    watcher.scan(std::chrono::system_clock::now() + 1s);

    ASSERT_EQ(sent.bodies.size(), 1u);
    const auto& event = sent.bodies[0]["events"][0];
    EXPECT_EQ(event["exceptions"][0]["errorClass"], "sysex crash");
    EXPECT_EQ(event["exceptions"][0]["message"], "found " + first);
    EXPECT_EQ(event["metaData"]["Extra"],
              nlohmann::json({{"componentName", "sysex"}, {"data", platform::foundation::base64Encode("one")}}));
    EXPECT_EQ(reporter->throttleEntry({"sysex crash", "sysex"}).Suppressed, 2u);
}

TEST_F(CrashdumpTest, OnlyRegularFilesAreReadAndAFifoDoesNotBlockTheScan) {
    SentReports sent;
    vlib::command::FakeRunner runner;
    auto reporter = makeReporter(sent, runner);

    const SystemTime before = std::chrono::system_clock::now() - 1s;
    const std::string fifo = directory + "/Tarvelon-fifo.ips";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = root.writeFile("/tmp/secret.txt", "not a report");
    std::filesystem::create_symlink(target, directory + "/Velmora-link.ips");

    Collaborators collaborators;
    collaborators.reporter = reporter.get();
    collaborators.now = [before] { return before; };
    Watcher watcher(std::move(collaborators));
    watcher.scan(std::chrono::system_clock::now() + 1s);

    // Both are refused as open failures; the first passes the throttle, and no content is sent.
    ASSERT_EQ(sent.bodies.size(), 1u);
    const auto& event = sent.bodies[0]["events"][0];
    EXPECT_EQ(event["exceptions"][0]["errorClass"], "sysex crash");
    EXPECT_EQ(event["exceptions"][0]["message"], "unable to open " + fifo + ": not a regular file");
    EXPECT_FALSE(event["metaData"]["Extra"].contains("data"));
    EXPECT_EQ(reporter->throttleEntry({"sysex crash", "sysex"}).Suppressed, 1u);
}

TEST_F(CrashdumpTest, TheTickerScansAtEveryIntervalAndNotAtStart) {
    surveyloop::FakeWaitClock clock;
    const std::string report = directory + "/Tarvelon-tick.ips";
    writeBytes(report, "tick");
    const SystemTime created = createdAt(report);
    auto watcher = makeWatcher(created - 1s, &clock);
    watcher->start();
    watcher->start();

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (clock.waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(clock.waiters(), 1u);
    // Waiting for its first tick: nothing was scanned at start.
    EXPECT_TRUE(sentReports().empty());
    EXPECT_EQ(watcher->lastCheck(), created - 1s);

    now = created + 5s;
    clock.advance(kScanInterval);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !sent.empty(); }));
        EXPECT_EQ(sent[0].first, report);
    }
    EXPECT_EQ(watcher->lastCheck(), created + 5s);
    watcher.reset();
    EXPECT_EQ(sentReports().size(), 1u);
}

}  // namespace
}  // namespace tarvelon::agent::crashdump
