// The configuration-update task on a real configuration file in a temporary root.

#include "agent/tasks/control_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_root.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace json = vlib::json;

class UpdateConfig : public ::testing::Test {
protected:
    UpdateConfig() {
        running.RootDir = root.makeDirectory("/agent");
        running.UpdateConfig([](AgentConfigT& config) {
            config.AgentID = 42;
            config.IntervalGetTask = 600;
            config.AllowHttp = true;
            config.Tags = "old";
            config.AccountKey = "acct";
        });
    }
    ~UpdateConfig() override { vlib::log::GlobalRedactWriter().SetSecrets({}); }

    gostd::Result<void> run(const std::string& params, TaskT* out = nullptr) {
        TaskT task;
        task.Type = "update_agent_config";
        task.Params.bytes = params;
        updateConfigTask handler(task);
        auto result = handler.Process(running);
        if (out) *out = handler.Task();
        return result;
    }
    std::optional<AgentConfigT> onDisk() const {
        auto read = readPlistConfigFromPath(configFile(running.RootDir));
        if (!read) return std::nullopt;
        return *read;
    }

    testing::TempRoot root;
    RunningConfigT running;
};

TEST_F(UpdateConfig, SavesKnownKeysAndReportsUnknownOnes) {
    TaskT task;
    ASSERT_TRUE(run(R"({"interval_get_task":900,"bogus":1})", &task));
    EXPECT_EQ(running.Config().IntervalGetTask, 900u);
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->IntervalGetTask, 900u);
    EXPECT_EQ(task.Results["invalid_params"], json::Value::parse(R"(["bogus"])"));
    EXPECT_FALSE(task.Results.contains("invalid_params_err"));
    EXPECT_EQ(task.Results["new_config"]["interval_get_task"], 900);
    EXPECT_FALSE(task.Results["new_config"].contains("account_key"));
    // The account key's digest is set on the running configuration.
    EXPECT_EQ(running.Config().AccountKeySha256, "def0b17f603285ef4336f6e3e3dcd43cd18fd789277ab9d6e086b7e567539e25");
}

TEST_F(UpdateConfig, FlagsCannotBeSwitchedOffAndIgnoredKeysAreStillKnown) {
    TaskT task;
    ASSERT_TRUE(run(R"({"allow_http":false,"version_log":"x","host_unique_id":"y"})", &task));
    EXPECT_TRUE(running.Config().AllowHttp);
    EXPECT_TRUE(onDisk()->AllowHttp);
    EXPECT_EQ(onDisk()->HostUniqueId, "");
    EXPECT_EQ(task.Results["invalid_params"], json::Value::array());
}

TEST_F(UpdateConfig, TurboRequestsChangeNothing) {
    struct Case {
        std::string params;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"turbo_mode_enabled":true,"turbo_mode_duration_seconds":60,"tags":"x"})",
              "unable to enable turbo mode: turbo mode not supported on this platform"},
             {R"({"turbo_mode_enabled":true,"tags":"x"})", "turbo mode duration must be a positive integer"},
             {R"({"turbo_mode_enabled":false,"tags":"x"})",
              "unable to disable turbo mode: turbo mode not supported on this platform"},
         }) {
        SCOPED_TRACE(c.params);
        const auto result = run(c.params);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_EQ(running.Config().Tags, "old");
        EXPECT_FALSE(onDisk().has_value());
    }
}

TEST_F(UpdateConfig, NullParametersWriteTheUnchangedConfigurationAndReportTheType) {
    TaskT task;
    ASSERT_TRUE(run("null", &task));
    ASSERT_TRUE(onDisk());
    EXPECT_EQ(onDisk()->Tags, "old");
    EXPECT_EQ(task.Results["invalid_params"], json::Value::array());
    EXPECT_EQ(task.Results["invalid_params_err"], "invalid type for portal params");

    EXPECT_THAT(run("[1").error().text(), ::testing::StartsWith("unable to parse task parameters: "));
}

TEST_F(UpdateConfig, AFileThatCannotBeWrittenChangesNothing) {
    running.RootDir = root("/missing/agent");
    const auto result = run(R"({"tags":"new","interval_get_task":900})");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().text(), ::testing::StartsWith("failed to process task: "));
    EXPECT_EQ(running.Config().Tags, "old");
    EXPECT_EQ(running.Config().IntervalGetTask, 600u);
    EXPECT_EQ(running.Config().AccountKeySha256, "");
}

TEST_F(UpdateConfig, IsDispatchedByItsExactType) {
    TaskT task;
    task.Type = "update_agent_config";
    EXPECT_NE(dynamic_cast<updateConfigTask*>(NewTask(task).get()), nullptr);
    task.Type = "Update_Agent_Config";
    EXPECT_EQ(dynamic_cast<updateConfigTask*>(NewTask(task).get()), nullptr);
}

}  // namespace
}  // namespace tarvelon::agent

namespace tarvelon::agent {
namespace {

MonitoredFileT watchedFile(std::int64_t id, std::string path, std::string sha256) {
    MonitoredFileT file;
    file.ID = id;
    file.Path = std::move(path);
    file.SHA256 = std::move(sha256);
    return file;
}

TEST(ProcessMonitoredFiles, KeepsCollectedDataOfKnownPathsAddsNewOnesAsFoundAndDropsTheRest) {
    RunningConfigT config;
    config.ProcessMonitoredFiles({watchedFile(1, "/a", "a1"), watchedFile(2, "/c", "c1")});
    ASSERT_EQ(config.Autoruns.MonitoredFiles.size(), 2u);
    EXPECT_FALSE(config.Autoruns.MonitoredFiles[0].Found);  // a first list is taken unchanged

    auto& a = config.Autoruns.MonitoredFiles[0];
    a.Found = true;
    a.MD5 = "collected-md5";
    a.Size = 42;

    config.ProcessMonitoredFiles({watchedFile(7, "/b", "b1"), watchedFile(9, "/a", "a2")});
    const auto& files = config.Autoruns.MonitoredFiles;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Path, "/b");
    EXPECT_TRUE(files[0].Found);
    EXPECT_EQ(files[0].ID, 7);
    EXPECT_EQ(files[1].Path, "/a");
    EXPECT_EQ(files[1].ID, 9);
    EXPECT_EQ(files[1].SHA256, "a2");
    EXPECT_EQ(files[1].MD5, "collected-md5");
    EXPECT_EQ(files[1].Size, 42);
    EXPECT_TRUE(files[1].Found);
}

}  // namespace
}  // namespace tarvelon::agent
