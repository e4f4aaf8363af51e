#include "agent/tasks/evidence/system_log_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/config/agent_config.h"
#include "platform/oslog/store_sink.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::agent {
namespace {

namespace fs = std::filesystem;
namespace oslog = platform::oslog;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TaskT logTask(std::string params) {
    TaskT task;
    task.ID = 11;
    task.Type = "get_macos_system_logs";
    task.Params.bytes = std::move(params);
    return task;
}

struct LogRun {
    std::optional<std::string> error;
    vlib::json::Value results;
};

LogRun runLogTask(const std::string& params, vlib::command::Runner* runner, const std::string& host = "mac01") {
    RunningConfigT config;
    config.HostInfo.Hostname = host;
    getMacOSSystemLogs task(logTask(params), runner);
    auto processed = task.Process(config);
    return {processed ? std::nullopt : std::optional(processed.error().text()), task.Task().Results};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(SystemLogTask, ArgumentsAndPredicatesForEachFlagCombination) {
    const std::string app = R"((subsystem == "com.tarvelon.app") or process like "com.tarvelon.*")";
    const std::string sysext = R"((subsystem == "com.tarvelon.sysext") or process like "com.tarvelon.*")";
    const std::string both =
        R"((subsystem IN {"com.tarvelon.app", "com.tarvelon.sysext", "com.tarvelon.Velmora"}) or process like )"
        R"("com.tarvelon.*")";
    const std::string start = "2024-05-01 10:00:00", end = "2024-05-02 10:00:00";
    struct Case {
        bool agent, extension, info, debug;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {true,
         false,
         true,
         false,
         {"show", "--info", "--predicate", app, "--start", start, "--end", end, "--style", "json"}},
        {false, true, false, false, {"show", "--predicate", sysext, "--start", start, "--end", end, "--style", "json"}},
        {true,
         true,
         true,
         true,
         {"show", "--info", "--debug", "--predicate", both, "--start", start, "--end", end, "--style", "json"}},
        {false,
         true,
         false,
         true,
         {"show", "--debug", "--predicate", sysext, "--start", start, "--end", end, "--style", "json"}},
    };
    for (const auto& c : cases) {
        GetMacOSSystemLogsParams params{c.agent, c.extension, c.info, c.debug, start, end, 0};
        EXPECT_EQ(systemLogArguments(params), c.args) << c.agent << c.extension << c.info << c.debug;
    }
}

TEST(SystemLogTask, RefusalsComeInOrderBeforeAnythingRuns) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"start_time":"","end_time":""})", "GetAgentLogs and GetExtensionLogs are both false"},
        {R"({"log_agent":true,"end_time":""})", "no start time provided"},
        {R"({"log_extension":true,"start_time":"2024-05-01"})", "no end time provided"},
        {R"({"log_agent":"yes"})",
         R"(unable to parse task parameters: json: cannot unmarshal string into Go struct field )"
         R"(GetMacOSSystemLogsParams.log_agent of type bool: {"log_agent":"yes"})"},
    };
    vlib::command::FakeRunner runner;
    for (const auto& [params, error] : cases) EXPECT_EQ(runLogTask(params, &runner).error, error) << params;
    const auto garbled = runLogTask("not json", &runner).error;
    ASSERT_TRUE(garbled);
    EXPECT_THAT(*garbled, StartsWith("unable to parse task parameters: "));
    EXPECT_TRUE(garbled->ends_with(": not json")) << *garbled;
    EXPECT_TRUE(runner.calls().empty());

    // The tool's failure is the task's.
    runner.script(gostd::Unexpected(gostd::Error("unable to execute log: exit status 64: bad")));
    EXPECT_EQ(runLogTask(R"({"log_agent":true,"start_time":"a","end_time":"b"})", &runner).error,
              "unable to execute log: exit status 64: bad");
}

TEST(SystemLogTask, AnOversizedExportFailsAndWritesNoFile) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    vlib::command::FakeRunner runner;
    runner.script(std::string(40 * 1024 * 1024, 'x'));
    const std::string params = R"({"log_agent":true,"start_time":"2024-05-01","end_time":"2024-05-02")";
    EXPECT_EQ(runLogTask(params + "}", &runner).error, "log file is 40.00 Mb, which is larger than MaxMbSize of 35");
    runner.script(std::string(3 * 1024 * 1024 + 10486, 'x'));
    EXPECT_EQ(runLogTask(params + R"(,"max_mb_size":3})", &runner).error,
              "log file is 3.01 Mb, which is larger than MaxMbSize of 3");
    EXPECT_TRUE(filesIn(root("/tmp")).empty());
}

TEST(SystemLogTask, WritesTheExportOwnerOnlyAndReportsItsSizeInBytes) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    vlib::command::FakeRunner runner;
    const std::string exported(2000, 'e');
    runner.script(exported);
    const auto before = std::time(nullptr);
    const auto run =
        runLogTask(R"({"log_agent":true,"log_extension":false,"include_info":true,"start_time":"2024-05-01 10:00:00",)"
                   R"("end_time":"2024-05-02 10:00:00"})",
                   &runner);
    const auto after = std::time(nullptr);
    ASSERT_EQ(run.error, std::nullopt);

    const std::string path = run.results.at("archive_path").get<std::string>();
    EXPECT_EQ(run.results.at("archive_size_mb").get<std::int64_t>(), 2000);
    const std::string prefix = root("/tmp/tarvelon_syslog_mac01_2024-05-01-2024-05-02-");
    ASSERT_THAT(path, StartsWith(prefix));
    ASSERT_TRUE(path.ends_with(".json"));
    const auto stamp = std::stoll(path.substr(prefix.size(), path.size() - prefix.size() - 5));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(readFile(path), exported);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].command.program, root("/usr/bin/log"));
    ASSERT_TRUE(calls[0].deadline);
    EXPECT_GT(*calls[0].deadline, vlib::context::Clock::now() + std::chrono::minutes(59));
}

TEST(SystemLogTask, HostileNamesStayInTmp) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    EXPECT_EQ(systemLogExportName("h/../x", "../../etc/cron.d/x y", std::string("a\0/b", 4), 7),
              "/tmp/tarvelon_syslog_h_.._x_.._.._etc_cron.d_x-a__b-7.json");

    vlib::command::FakeRunner runner;
    runner.script(std::string("[]"));
    const auto run = runLogTask(R"({"log_agent":true,"start_time":"../../../etc/x 10:00","end_time":"/..\u0000/y"})",
                                &runner, "../h");
    ASSERT_EQ(run.error, std::nullopt);
    const fs::path written = run.results.at("archive_path").get<std::string>();
    EXPECT_EQ(written.parent_path(), fs::path(root("/tmp")));
    EXPECT_EQ(filesIn(root("/tmp")).size(), 1u);
}

TEST(SystemLogTask, AnExistingFileOrLinkAtThePathIsNeitherFollowedNorReplaced) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    const std::string target = root.writeFile("/etc/target", "kept");
    // Pre-placed for every second the task may take on a busy machine.
    const auto now = std::time(nullptr);
    for (std::int64_t second = now; second < now + 30; ++second) {
        const std::string path = root(systemLogExportName("mac01", "2024-05-01", "2024-05-02", second));
        if (second % 2 == 0) {
            fs::create_symlink(target, path);
        } else {
            std::ofstream(path) << "planted";
        }
    }
    vlib::command::FakeRunner runner;
    runner.script(std::string("[]"));
    const auto run = runLogTask(R"({"log_extension":true,"start_time":"2024-05-01","end_time":"2024-05-02"})", &runner);
    ASSERT_TRUE(run.error);
    EXPECT_THAT(*run.error, HasSubstr("file exists"));
    EXPECT_THAT(*run.error, StartsWith("unable to open " + root("/tmp/tarvelon_syslog_mac01_2024-05-01-2024-05-02-")));
    EXPECT_EQ(readFile(target), "kept");
}

// Through the `log` stand-in: entries of the unified-log store, selected by subsystem or process,
// level and window.
TEST(SystemLogTask, ExportsMatchingStoreEntriesThroughTheLogTool) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    root.makeDirectory("/usr/bin");
    ASSERT_EQ(::symlink(EVIDENCE_LOG_TOOL, root("/usr/bin/log").c_str()), 0);
    constexpr std::int64_t kInside = 1714557600LL * 1'000'000'000 + 5;  // 2024-05-01 10:00:00 UTC, just after
    {
        oslog::StoreSink sink;
        const auto add = [&sink](std::int64_t date, int level, std::string subsystem, std::string process,
                                 std::string message) {
            oslog::LogStoreEntry entry;
            entry.dateNanoseconds = date;
            entry.level = level;
            entry.subsystem = std::move(subsystem);
            entry.process = std::move(process);
            entry.composedMessage = std::move(message);
            sink.append(entry);
        };
        add(kInside, 2, "com.tarvelon.app", "TarvelonAgent", "app info");
        add(kInside + 1, 1, "com.tarvelon.app", "TarvelonAgent", "app debug");
        add(kInside + 2, 3, "com.tarvelon.sysext", "com.tarvelon.sysext", "extension by process");
        add(kInside + 3, 4, "com.tarvelon.sysext", "sysextd", "extension elsewhere");
        add(kInside + 4, 3, "com.apple.x", "launchd", "foreign");
        add(kInside + 86'400'000'000'000, 3, "com.tarvelon.app", "TarvelonAgent", "after the window");
    }
    const auto run = runLogTask(R"({"log_agent":true,"include_info":true,"start_time":"2024-05-01 10:00:00+0000",)"
                                R"("end_time":"2024-05-02 09:00:00+0000"})",
                                nullptr);
    ASSERT_EQ(run.error, std::nullopt);
    const auto exported = vlib::json::Value::parse(readFile(run.results.at("archive_path").get<std::string>()));
    std::vector<std::string> messages;
    for (const auto& entry : exported) messages.push_back(entry.at("eventMessage").get<std::string>());
    EXPECT_EQ(messages, (std::vector<std::string>{"app info", "extension by process"}));

    // No store: an empty list.
    fs::remove_all(oslog::logStoreFolder());
    const auto empty =
        runLogTask(R"({"log_agent":true,"log_extension":true,"start_time":"2024-05-01","end_time":"2024-05-02"})",
                   nullptr, "mac02");
    ASSERT_EQ(empty.error, std::nullopt);
    EXPECT_EQ(vlib::json::Value::parse(readFile(empty.results.at("archive_path").get<std::string>())),
              vlib::json::Value::array());
}

}  // namespace
}  // namespace tarvelon::agent
