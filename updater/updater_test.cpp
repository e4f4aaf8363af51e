#include "updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"
#include "testing/update_server.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::updater {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kAgentDir = "/Library/Application Support/Tarvelon/TarvelonAgent";

struct Reported {
    std::string category;
    std::string component;
    std::string text;
};

class UpdaterTest : public ::testing::Test {
protected:
    UpdaterTest() {
        agentDir_ = root_.makeDirectory(kAgentDir);
        helper_ = agentDir_ + "/TarvelonMacUpdate";
        std::tie(context_, cancel_) = vlib::context::WithCancel(vlib::context::Background());
    }

    UpdaterOptions options(bool registered = true) {
        UpdaterOptions o;
        o.agentDirectory = agentDir_;
        o.helperPath = helper_;
        o.sleeper = &sleeper_;
        o.apiPort = 0;
        o.context = context_;
        o.loadConfig = [registered](vlib::registerconfig::AgentConfig& config) -> gostd::Result<void> {
            if (!registered)
                return gostd::Unexpected(gostd::Error("open AgentConfig.plist: no such file or directory"));
            config.AgentId = 42;
            config.ApiKey = "key";
            return {};
        };
        o.report = [this](const std::string& category, const std::string& component, const gostd::Error& error) {
            reported_.push_back({category, component, error.text()});
        };
        return o;
    }
    void writeHelper(const std::string& body) {
        fnd::writeFile(helper_, "#!/bin/sh\n" + body);
        ::chmod(helper_.c_str(), 0755);
    }
    // Ends the loop at the nth pause.
    void cancelAtPause(std::size_t n) {
        sleeper_.setOnSleep([this, n](auto) {
            if (sleeper_.pauses().size() >= n) cancel_();
        });
    }
    std::string stateFile() const { return agentDir_ + "/TarvelonUpdater.state"; }

    tarvelon::testing::TempRoot root_;
    std::string agentDir_;
    std::string helper_;
    vlib::context::FakeSleeper sleeper_;
    vlib::context::Context context_;
    vlib::context::CancelFunc cancel_;
    std::vector<Reported> reported_;
};

TEST_F(UpdaterTest, HelperExitStatusesMapToCycleErrors) {
    struct Row {
        const char* name;
        std::string script;
        std::optional<std::string> error;  // none: a counted check
        bool reported;
    };
    const std::vector<Row> rows = {
        {"updated", "exit 0\n", std::nullopt, false},
        {"no update", "echo 'no update available'\nexit 1\n", std::nullopt, false},
        {"configuration", "echo ' no api url '\nexit 2\n", "configuration error: no api url", false},
        {"network", "exit 4\n", "encountered a network failure", false},
        {"authentication", "echo forbidden >&2\nexit 5\n", "authentication failed: forbidden", false},
        {"manifest", "exit 6\n", "invalid manifest", false},
        {"installation", "echo 'Installation failed: disk full'\nexit 7\n",
         "installation failed: Installation failed: disk full", true},
        {"other status", "echo odd\nexit 8\n", "unable to execute " + helper_ + " update: exit status 8: odd", false},
        {"signal", "kill -9 $$\n", "unable to execute " + helper_ + " update: signal: killed", false},
    };
    Updater updater(options());
    ASSERT_TRUE(updater.Initialize());
    std::uint64_t counted = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reported_.clear();
        writeHelper(row.script);
        const auto error = updater.UpdateCheck();
        if (!row.error) {
            EXPECT_FALSE(error) << error->text();
            ++counted;
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->text(), *row.error);
        }
        EXPECT_EQ(reported_.size(), row.reported ? 1u : 0u);
        if (row.reported) {
            EXPECT_EQ(reported_[0].category, "update failed");
            EXPECT_EQ(reported_[0].component, "updater");
        }
        EXPECT_EQ(updater.state().Snapshot().UpdateCheckCount, counted);
    }
    // The stored record reads back.
    UpdaterStateStore reread(stateFile());
    reread.Load();
    EXPECT_EQ(reread.Snapshot().UpdateCheckCount, 2u);
    EXPECT_FALSE(reread.Snapshot().UpdateCheckDate.isZero());

    // A helper that is not there at all is reported.
    reported_.clear();
    std::filesystem::remove(helper_);
    const auto missing = updater.UpdateCheck();
    ASSERT_TRUE(missing);
    EXPECT_THAT(missing->text(), StartsWith("unable to execute " + helper_ + " update: "));
    EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(UpdaterTest, HelperRunsInItsOwnSessionWithOnlyItsPathAndTheWorkingDirectoryKept) {
    EXPECT_EQ(helperEnvironment(""), (std::vector<std::string>{"PATH=/bin:/usr/bin"}));
    const std::string out = agentDir_ + "/seen";
    // The rooted PATH holds no tools: they are named by their paths.
    writeHelper("/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > '" + out + "'\n" +
                "echo \"$$ $(/usr/bin/cut -d' ' -f6 /proc/$$/stat)\" >> '" + out + "'\n" + "pwd >> '" + out + "'\n");
    ASSERT_EQ(::chdir(agentDir_.c_str()), 0);
    Updater updater(options());
    ASSERT_TRUE(updater.Initialize());
    ASSERT_FALSE(updater.UpdateCheck());
    std::vector<std::string> lines;
    std::istringstream seen(fnd::readFile(out));
    for (std::string line; std::getline(seen, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << fnd::readFile(out);
    EXPECT_EQ(lines[0], "PATH=" + root_.path() + "/bin:" + root_.path() + "/usr/bin");
    EXPECT_EQ(lines[1], "TARVELON_ROOT=" + root_.path());
    std::istringstream ids(lines[2]);
    std::string pid, session;
    ids >> pid >> session;
    EXPECT_EQ(pid, session) << "the helper leads a session of its own";
    EXPECT_EQ(lines[3], agentDir_);
}

TEST_F(UpdaterTest, AnUnregisteredAgentOnlyWaits) {
    vlib::log::fakes::LogCapture capture;
    vlib::command::FakeRunner runner;
    auto o = options(false);
    o.runner = &runner;
    Updater updater(std::move(o));
    cancelAtPause(61);
    updater.RunUpdate();
    const auto pauses = sleeper_.pauses();
    EXPECT_EQ(pauses.size(), 61u);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](auto p) { return p == std::chrono::seconds(60); }));
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(updater.apiAddress(), "");
    const auto entries = capture.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "debug agent not registered, retrying in 1m0s"), 61);
    EXPECT_EQ(std::count(entries.begin(), entries.end(),
                         "error agent not registered after 1h0m0s: open AgentConfig.plist: no such file or directory"),
              1);
    EXPECT_FALSE(fnd::fileExists(stateFile()));
}

TEST_F(UpdaterTest, StartMovesThresholdAndServesTheEndpointBeforeTheFirstDelay) {
    fnd::writeFile(stateFile(), R"({"update_check_count": 3, "update_check_date": "2026-12-01T09:00:00Z",
                                    "error_upload_count": 2, "threshold": "2026-12-01T10:00:00Z"})");
    Updater updater(options());
    bool serving = false;
    sleeper_.setOnSleep([&](auto) {
        serving = updater.isApiRunning();
        cancel_();
    });
    updater.RunUpdate();
    EXPECT_TRUE(serving);
    EXPECT_NE(updater.apiAddress(), "");
    const auto saved = fnd::parseJSON(fnd::readFile(stateFile()));
    EXPECT_EQ(saved.find("error_upload_count")->asInteger(), 3);
    EXPECT_EQ(saved.find("error_upload_date")->asString(), "2026-12-01T10:00:00Z");
    EXPECT_EQ(saved.find("update_check_count")->asInteger(), 3);
    EXPECT_EQ(saved.find("threshold"), nullptr);
}

TEST_F(UpdaterTest, ACorruptStateFileCountsAsAbsent) {
    for (const char* text : {"{\"update_check_count\": ", R"({"error_upload_count": 5, "update_check_count": "x"})"}) {
        SCOPED_TRACE(text);
        fnd::writeFile(stateFile(), text);
        UpdaterStateStore store(stateFile());
        store.Load();
        EXPECT_EQ(store.Snapshot().ErrorUploadCount, 0u);
        EXPECT_EQ(store.Snapshot().UpdateCheckCount, 0u);
        EXPECT_FALSE(store.Snapshot().Threshold);
    }
}

TEST_F(UpdaterTest, CycleDelaysAreDrawnInRange) {
    vlib::command::FakeRunner runner;
    runner.setHandler([](const vlib::command::Command&) { return gostd::Result<std::string>(std::string()); });
    std::vector<int> bounds;
    auto o = options();
    o.runner = &runner;
    o.draw = [&bounds](int bound) {
        bounds.push_back(bound);
        return bound - 1;
    };
    Updater updater(std::move(o));
    cancelAtPause(3);
    updater.RunUpdate();
    EXPECT_EQ(sleeper_.pauses(),
              (std::vector<vlib::context::Clock::duration>{std::chrono::seconds(899), std::chrono::seconds(2699),
                                                           std::chrono::seconds(2699)}));
    EXPECT_EQ(bounds, (std::vector<int>{900, 900, 900}));
    EXPECT_EQ(runner.calls().size(), 2u);

    Updater drawing(options());
    std::set<long> starts, cycles;
    for (int i = 0; i < 400; ++i) {
        starts.insert(drawing.startDelay().count());
        cycles.insert(drawing.cycleDelay().count());
    }
    EXPECT_GE(*starts.begin(), 0);
    EXPECT_LE(*starts.rbegin(), 899);
    EXPECT_GE(*cycles.begin(), 1800);
    EXPECT_LE(*cycles.rbegin(), 2699);
    EXPECT_GT(starts.size(), 100u);
}

TEST_F(UpdaterTest, TheErrorReportRunsAfterACheckThatFaulted) {
    vlib::log::fakes::LogCapture capture;
    vlib::command::FakeRunner runner;
    runner.setHandler([](const vlib::command::Command&) -> gostd::Result<std::string> {
        throw std::runtime_error("fault in the check");
    });
    int reports = 0;
    auto o = options();
    o.runner = &runner;
    o.reportErrors = [&reports](Updater&) { ++reports; };
    Updater updater(std::move(o));
    ASSERT_TRUE(updater.Initialize());
    updater.Cycle();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(runner.calls().size(), 1u);
}

// The critical-error report against the pinned loopback portal.
class ReportErrorsTest : public UpdaterTest {
protected:
    ReportErrorsTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    UpdaterOptions reportOptions() {
        auto o = options();
        o.loadConfig = [this](vlib::registerconfig::AgentConfig& config) -> gostd::Result<void> {
            config.AgentId = 42;
            config.ApiKey = "key";
            config.ApiUrl = server_.portal.agentAPIURL();
            return {};
        };
        return o;
    }
    std::string errorLine(const std::string& category, const std::string& message) {
        return R"({"level":"error","category":")" + category + R"(","time":"2026-12-01T10:00:00Z","message":")" +
               message + "\"}\n";
    }

    testing::UpdateServer server_;
};

TEST_F(ReportErrorsTest, ARefusedReportIsSentAgainWithTheTimeUnchanged) {
    fnd::writeFile(agentDir_ + "/TarvelonAgent.log",
                   errorLine("ping", "a") + errorLine("ping", "b") + errorLine("survey", "c"));
    Updater updater(reportOptions());
    ASSERT_TRUE(updater.Initialize());
    vlib::log::fakes::LogCapture capture;
    server_.portal.enqueue(tarvelon::testing::TestPortal::Route::mayday, tarvelon::testing::TestPortal::Reply(500));
    reportErrors(updater, serviceLogs(agentDir_));
    const std::string url = server_.portal.agentAPIURL() + "/mayday";
    EXPECT_THAT(capture.entries(), Contains("warn unable to submit 3 critical errors to portal: unable to POST " + url +
                                            ": 500 Internal Server Error"));
    EXPECT_EQ(updater.state().Snapshot().ErrorUploadCount, 0u);
    EXPECT_TRUE(updater.state().Snapshot().ErrorUploadDate.isZero());

    const gostd::Time before = gostd::Time::now();
    reportErrors(updater, serviceLogs(agentDir_));
    const auto posts = server_.portal.journal(tarvelon::testing::TestPortal::Route::mayday);
    ASSERT_EQ(posts.size(), 2u);
    // The same entries again (the process flags follow whatever runs on the machine).
    const std::string errors = posts[0].body.substr(posts[0].body.find("\"errors\""));
    EXPECT_EQ(posts[1].body.substr(posts[1].body.find("\"errors\"")), errors);
    EXPECT_THAT(posts[1].body, HasSubstr(R"("errors":[{"type":"ping","value":"a","count":1},)"));
    EXPECT_EQ(updater.state().Snapshot().ErrorUploadCount, 1u);
    EXPECT_GE(updater.state().Snapshot().ErrorUploadDate.unixSeconds, before.unixSeconds);

    // Nothing newer: no request, and the time still moves.
    const gostd::Time accepted = updater.state().Snapshot().ErrorUploadDate;
    reportErrors(updater, serviceLogs(agentDir_));
    EXPECT_EQ(server_.portal.journal(tarvelon::testing::TestPortal::Route::mayday).size(), 2u);
    EXPECT_EQ(updater.state().Snapshot().ErrorUploadCount, 1u);
    EXPECT_GE(updater.state().Snapshot().ErrorUploadDate.unixSeconds, accepted.unixSeconds);
    const auto saved = fnd::parseJSON(fnd::readFile(stateFile()));
    EXPECT_EQ(saved.find("error_upload_count")->asInteger(), 1);
}

}  // namespace
}  // namespace tarvelon::updater
