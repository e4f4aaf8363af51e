#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/config/activity_state.h"
#include "agent/config/agent_config.h"
#include "agent/portal/portal_request.h"
#include "agent/portal/portal_test_support.h"
#include "agent/tasks/task.h"
#include "platform/foundation/base64.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;

constexpr const char* kAPIKey = "k3y-SECRET-0123";

// A handler whose work the test gives; "scripted" tasks of a reply get `work` of the fixture.
class ScriptedTask final : public TaskI {
public:
    using Work = std::function<gostd::Result<void>(TaskT&)>;
    ScriptedTask(TaskT task, Work work, bool readOnly)
        : task_(std::move(task)), work_(std::move(work)), readOnly_(readOnly) {}
    bool IsReadOnly() const override { return readOnly_; }
    gostd::Result<void> Process(RunningConfigT&) override { return work_ ? work_(task_) : gostd::Result<void>{}; }
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    Work work_;
    bool readOnly_;
};

class TaskProcessingTest : public ::testing::Test {
protected:
    TaskProcessingTest() {
        AgentConfigT config;
        config.APIUrl = env_.portal.agentAPIURL();
        config.APIKey = kAPIKey;
        config.AgentID = 42;
        config.HTTPUsername = "42";
        config.HTTPPassword = kAPIKey;
        running_.SetConfig(config);
        TaskFactories factories;
        factories.common["scripted"] = [this](TaskT task) {
            ++made_;
            return std::make_shared<ScriptedTask>(std::move(task), work_, false);
        };
        factories.common["read_only"] = [this](TaskT task) {
            return std::make_shared<ScriptedTask>(std::move(task), work_, true);
        };
        running_.TaskManager.setFactories(std::move(factories));
    }

    static TaskT record(TaskID id, const std::string& type = "scripted", bool async = false) {
        TaskT t;
        t.ID = id;
        t.Type = type;
        t.Async = async;
        return t;
    }

    // The reported task of each result upload, in the order the portal received them.
    std::vector<json::Value> uploads() const {
        std::vector<json::Value> out;
        for (const auto& request : env_.portal.journal(Route::taskResult)) {
            EXPECT_EQ(request.body.find(kAPIKey), std::string::npos) << request.body;
            auto parsed = json::Value::parse(request.body);
            EXPECT_EQ(request.path, "/api/v1/tasks/" + std::to_string(parsed["task"].value("id", 0)));
            out.push_back(parsed["task"]);
        }
        return out;
    }

    testsupport::PortalEnvironment env_;
    RunningConfigT running_;
    ScriptedTask::Work work_;
    std::atomic<int> made_{0};
};

TEST_F(TaskProcessingTest, ResultIsUploadedWithoutTheAPIKey) {
    work_ = [](TaskT& task) -> gostd::Result<void> {
        task.Results = json::Value{{"found", std::string("prefix ") + kAPIKey + " suffix"}, {"n", 1}};
        return {};
    };
    const auto before = Activity().Snapshot().TaskUploadCount;
    const auto start = gostd::Time::fromUnix(1'765'000'000, 5).inUTC();
    const auto end = gostd::Time::fromUnix(1'765'000'001, 7).inUTC();
    auto t = record(7);
    t.Params.bytes = R"({"path":"/x"})";
    t.Priority = 4;
    running_.BuildAndProcessTasks({t}, start, end);

    const auto requests = env_.portal.journal(Route::taskResult);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("Authorization"),
              "Basic " + platform::foundation::base64Encode(std::string("42:") + kAPIKey));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(requests[0].header("User-Agent"));
    const auto reported = uploads().at(0);
    EXPECT_EQ(reported["status"], "success");
    EXPECT_EQ(reported["results"], (json::Value{{"found", "prefix [REDACTED] suffix"}, {"n", 1}}));
    EXPECT_EQ(reported["params"], json::Value::parse(R"({"path":"/x"})"));
    EXPECT_FALSE(reported.contains("priority"));
    EXPECT_EQ(reported["metrics"]["network_call_start"], "2025-12-06T05:46:40.000000005Z");
    EXPECT_EQ(reported["metrics"]["network_call_end"], "2025-12-06T05:46:41.000000007Z");
    const std::string processStart = reported["metrics"]["process_start"];
    const std::string processEnd = reported["metrics"]["process_end"];
    EXPECT_NE(processStart, "0001-01-01T00:00:00Z");
    EXPECT_LE(processStart.substr(0, 19), processEnd.substr(0, 19));
    EXPECT_EQ(Activity().Snapshot().TaskUploadCount, before + 1);
}

TEST_F(TaskProcessingTest, FailuresBecomeTheResult) {
    struct Case {
        std::string type;
        ScriptedTask::Work work;
        std::string status;
        std::string resultStart;
        std::string reportedType;
    };
    const std::vector<Case> cases{
        {"scripted", [](TaskT&) -> gostd::Result<void> { return gostd::Unexpected(gostd::Error("disk gone")); },
         "failure", "disk gone", "scripted"},
        {"scripted",
         [](TaskT& task) -> gostd::Result<void> {
             task.Results = "partial";
             throw std::runtime_error("boom");
         },
         "failure", "boom: ", "scripted"},
        {"scripted", [](TaskT&) -> gostd::Result<void> { return {}; }, "success", "success", "scripted"},
        {"Get_File", {}, "failure", "invalid task type: 'get_file'", "get_file"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].type + " " + cases[i].resultStart);
        work_ = cases[i].work;
        running_.BuildAndProcessTasks({record(100 + i, cases[i].type)}, {}, {});
        const auto reported = uploads().back();
        EXPECT_EQ(reported["id"], 100 + i);
        EXPECT_EQ(reported["status"], cases[i].status);
        EXPECT_EQ(reported["type"], cases[i].reportedType);
        const std::string result = reported["results"];
        EXPECT_EQ(result.rfind(cases[i].resultStart, 0), 0u) << result;
    }
    // The exception's text carries the stack after the value.
    const std::string thrown = uploads()[1]["results"];
    EXPECT_GT(thrown.size(), std::string("boom: ").size());
}

TEST_F(TaskProcessingTest, FollowOnGenerationsBeyondTenPassesWaitForTheNextCall) {
    for (int id = 1; id <= 11; ++id) {
        env_.portal.enqueue(Route::taskResult,
                            Reply{200, R"({"tasks":[{"id":)" + std::to_string(id + 1) + R"(,"type":"scripted"}]})"});
    }
    running_.ProcessTasks({std::make_shared<ScriptedTask>(record(1), nullptr, false)});
    auto reported = uploads();
    ASSERT_EQ(reported.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(reported[i]["id"], i + 1);
    // A follow-on task carries the instants of the upload that delivered it.
    EXPECT_NE(reported[1]["metrics"]["network_call_start"], "0001-01-01T00:00:00Z");

    running_.ProcessTasks({});
    reported = uploads();
    ASSERT_EQ(reported.size(), 12u);
    EXPECT_EQ(reported[11]["id"], 12);
}

TEST_F(TaskProcessingTest, BackgroundTaskIsReportedRunningFirstAndNotTwice) {
    std::atomic<int> runs{0};
    work_ = [&](TaskT&) -> gostd::Result<void> {
        ++runs;
        return {};
    };
    running_.BuildAndProcessTasks({record(5, "scripted", true)}, {}, {});
    running_.TaskManager.waitBackground();
    auto reported = uploads();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0]["status"], "running");
    EXPECT_EQ(reported[1]["status"], "success");
    EXPECT_EQ(runs, 1);

    // Re-listed as running: under way here already, so neither run nor reported.
    auto again = record(5, "scripted", true);
    again.Status = "running";
    running_.BuildAndProcessTasks({again}, {}, {});
    running_.TaskManager.waitBackground();
    EXPECT_EQ(uploads().size(), 2u);
    // Re-listed with another status: run and reported again.
    again.Status = "queued";
    running_.BuildAndProcessTasks({again}, {}, {});
    running_.TaskManager.waitBackground();
    EXPECT_EQ(uploads().size(), 4u);
    EXPECT_EQ(runs, 2);

    // The portal refuses the "running" report: the task does not run.
    env_.portal.enqueue(Route::taskResult, Reply{500, ""});
    auto refused =
        running_.ProcessAndSubmitTask(NewTask(record(6, "scripted", true), running_.TaskManager.factories()));
    running_.TaskManager.waitBackground();
    ASSERT_FALSE(refused);
    EXPECT_EQ(AsHTTPError(refused.error())->StatusCode, 500);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(uploads().size(), 5u);
}

TEST_F(TaskProcessingTest, ReadOnlyTasksRunInTheBackgroundOnlyWhenEnabled) {
    running_.BuildAndProcessTasks({record(8, "read_only")}, {}, {});
    auto reported = uploads();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]["status"], "success");

    running_.UpdateConfig([](AgentConfigT& config) { config.ReadOnlyTasksEnabled = true; });
    running_.BuildAndProcessTasks({record(9, "read_only"), record(10, "scripted")}, {}, {});
    running_.TaskManager.waitBackground();
    std::vector<std::string> statuses;
    for (const auto& task : uploads()) {
        if (task["id"] == 9) statuses.push_back(task["status"]);
        if (task["id"] == 10) {
            EXPECT_EQ(task["status"], "success");
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"running", "success"}));
}

TEST_F(TaskProcessingTest, ConcurrentUploadsAreCountedExactly) {
    const auto before = Activity().Snapshot().TaskUploadCount;
    std::vector<TaskT> tasks;
    for (TaskID id = 1; id <= 12; ++id) tasks.push_back(record(id, "scripted", true));
    running_.BuildAndProcessTasks(tasks, {}, {});
    running_.TaskManager.waitBackground();
    EXPECT_EQ(uploads().size(), 24u);
    EXPECT_EQ(Activity().Snapshot().TaskUploadCount, before + 24);
}

TEST_F(TaskProcessingTest, FollowOnReplyThatIsNotJSONFailsTheUploadAndRunsNothing) {
    const std::string body = "<html>" + std::string(5000, 'x') + R"({"tasks":[{"id":2,"type":"scripted"}]})";
    env_.portal.enqueue(Route::taskResult, Reply{200, body});
    auto t = std::make_shared<ScriptedTask>(record(1), nullptr, false);
    ASSERT_TRUE(running_.ProcessTask(*t));
    auto failed = running_.SubmitTask(*t);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "unable to parse follow-on tasks: invalid character '<' looking for beginning of "
              "value: " +
                  body.substr(0, 4096) + "...");
    EXPECT_TRUE(running_.TaskManager.RemoveQueue().empty());
    EXPECT_EQ(made_, 0);
}

TEST_F(TaskProcessingTest, NoAPIURLMeansNothingIsSent) {
    running_.UpdateConfig([](AgentConfigT& config) { config.APIUrl.clear(); });
    auto t = std::make_shared<ScriptedTask>(record(1), nullptr, false);
    EXPECT_TRUE(running_.ProcessAndSubmitTask(t));
    EXPECT_TRUE(env_.portal.journal().empty());
}

}  // namespace
}  // namespace tarvelon::agent
