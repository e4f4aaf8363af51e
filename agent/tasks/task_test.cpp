#include "agent/tasks/task.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "agent/config/agent_config.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;

// A handler that only remembers which map made it.
class MadeBy final : public TaskI {
public:
    MadeBy(TaskT task, std::string map) : task_(std::move(task)), map(std::move(map)) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT&) override { return {}; }
    TaskT& Task() override { return task_; }

    TaskT task_;
    std::string map;
};

TaskFactories testFactories() {
    TaskFactories factories;
    for (const char* type : {"get_file", "getfile"}) {
        factories.common[type] = [](TaskT task) { return std::make_shared<MadeBy>(std::move(task), "common"); };
    }
    factories.platform["contain_host_with_network_extension"] = [](TaskT task) {
        return std::make_shared<MadeBy>(std::move(task), "platform");
    };
    return factories;
}

TaskT task(TaskID id, std::int64_t priority = 0, std::string type = "get_file") {
    TaskT t;
    t.ID = id;
    t.Priority = priority;
    t.Type = std::move(type);
    return t;
}

TEST(TaskOrder, ByPriorityAsReceivedThenId) {
    struct Case {
        std::vector<TaskT> received;
        std::vector<TaskID> order;
    };
    const std::vector<Case> cases{
        {{task(1, 5), task(2, 0), task(3, 1)}, {2, 3, 1}},
        {{task(9, 2), task(4, 2), task(7, 2)}, {4, 7, 9}},
        {{task(5, 1), task(6, -3), task(2, 0), task(1, 0)}, {6, 1, 2, 5}},
        {{}, {}},
    };
    const auto start = gostd::Time::fromUnix(1'700'000'000, 1);
    const auto end = gostd::Time::fromUnix(1'700'000'001, 2);
    for (const auto& c : cases) {
        auto list = buildTaskList(c.received, start, end, testFactories());
        ASSERT_TRUE(list);
        std::vector<TaskID> order;
        for (const auto& handler : *list) {
            order.push_back(handler->Task().ID);
            EXPECT_EQ(handler->Task().Metrics.NetworkCallStart.unixSeconds, start.unixSeconds);
            EXPECT_EQ(handler->Task().Metrics.NetworkCallEnd.nanoseconds, 2);
            // Only after sorting does a missing priority become the largest.
            EXPECT_NE(handler->Task().Priority, 0);
        }
        EXPECT_EQ(order, c.order);
    }
    auto list = buildTaskList({task(1, 0)}, {}, {}, testFactories());
    EXPECT_EQ(list->front()->Task().Priority, std::numeric_limits<std::int64_t>::max());
}

TEST(TaskDispatch, CommonTypesExactPlatformTypesInAnyCase) {
    struct Case {
        std::string type;
        std::string map;  // "" for undefined
        std::string reported;
    };
    const std::vector<Case> cases{
        {"get_file", "common", "get_file"},
        {"getfile", "common", "getfile"},
        {"Get_File", "", "get_file"},
        {"GET_FILE", "", "get_file"},
        {"contain_host_with_network_extension", "platform", "contain_host_with_network_extension"},
        {"Contain_Host_With_Network_Extension", "platform", "contain_host_with_network_extension"},
        {"reboot", "", "reboot"},  // a type whose handler is not in the maps
        {"", "", ""},
        {"Ünknown", "", "ünknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto handler = NewTask(task(1, 0, c.type), testFactories());
        EXPECT_EQ(handler->Task().Type, c.reported);
        if (auto made = std::dynamic_pointer_cast<MadeBy>(handler)) {
            EXPECT_EQ(made->map, c.map);
        } else {
            EXPECT_EQ(c.map, "");
            ASSERT_TRUE(std::dynamic_pointer_cast<undefinedTask>(handler));
            EXPECT_TRUE(handler->IsReadOnly());
            RunningConfigT config;
            auto failed = handler->Process(config);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().text(), "invalid task type: '" + c.reported + "'");
        }
    }
}

TEST(TaskReplyBody, EmptyOrEmptyListGiveNoTasksAndBadBodiesRunNothing) {
    for (const std::string body : {"", R"({"tasks":[]})", R"({"other":1})", "null"}) {
        auto list = getTasksParseBody(body, {}, {}, testFactories());
        ASSERT_TRUE(list) << body << ": " << list.error();
        EXPECT_TRUE(list->empty()) << body;
    }
    for (const std::string body : {"<html>", R"({"tasks":[{"id":1,"type":"get_file"},{"id":"two"}]})",
                                   R"({"tasks":{"id":1}})", R"({"tasks":[)"}) {
        auto list = getTasksParseBody(body, {}, {}, testFactories());
        EXPECT_FALSE(list) << body;
    }
    auto list = getTasksParseBody(
        R"({"tasks":[{"id":3,"type":"getfile","params":{ "path" : "/a\u00e9" },"unknown":true,"status":"queued"}],)"
        R"("next":"x"})",
        {}, {}, testFactories());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // Parameters stay the bytes received, for the handler to decode.
    EXPECT_EQ(list->front()->Task().Params.bytes, R"({ "path" : "/a\u00e9" })");
    EXPECT_EQ(list->front()->Task().Status, "queued");
}

TEST(TaskEncoding, OmitRulesAndZeroTimes) {
    TaskT empty;
    EXPECT_EQ(*json::Marshal(empty),
              R"({"results":null,"type":"","metrics":{"network_call_start":"0001-01-01T00:00:00Z",)"
              R"("network_call_end":"0001-01-01T00:00:00Z","process_start":"0001-01-01T00:00:00Z",)"
              R"("process_end":"0001-01-01T00:00:00Z"}})");

    TaskT full;
    full.ID = 42;
    full.Params.bytes = R"({"a": [1, 2]})";
    full.Results = json::Value::parse(R"({"files":["x"]})");
    full.Status = "success";
    full.Type = "get_file";
    full.Async = true;
    full.Priority = 3;
    full.Metrics.ProcessStart = gostd::Time::fromUnix(1'765'000'000, 123'456'789).inUTC();
    full.Metrics.ProcessEnd = gostd::Time::fromUnix(1'765'000'001, 500'000'000).inUTC();
    EXPECT_EQ(*json::Marshal(full),
              R"({"id":42,"params":{"a":[1,2]},"results":{"files":["x"]},"status":"success","type":"get_file",)"
              R"("async":true,"metrics":{"network_call_start":"0001-01-01T00:00:00Z",)"
              R"("network_call_end":"0001-01-01T00:00:00Z","process_start":"2025-12-06T05:46:40.123456789Z",)"
              R"("process_end":"2025-12-06T05:46:41.5Z"},"priority":3})");
    EXPECT_EQ(full.String(), "get_file#42");

    const auto results = full.ToResults();
    EXPECT_EQ(results.String(), "get_file#42");
    const auto encoded = json::Value::parse(*json::Marshal(results));
    EXPECT_FALSE(encoded["task"].contains("async"));
    EXPECT_FALSE(encoded["task"].contains("priority"));
    EXPECT_EQ(encoded["task"]["params"], json::Value::parse(R"({"a":[1,2]})"));
    const std::string completed = encoded["task_completed_at"];
    EXPECT_EQ(completed.back(), 'Z');
    EXPECT_LE(std::abs(results.TaskCompletedAt.unixSeconds - gostd::Time::now().unixSeconds), 60);
}

TEST(TaskEncoding, InvalidUTF8InResultsIsReplaced) {
    TaskT t;
    t.Type = "dirlist";
    t.Results = std::string("bad \xff\xfe end");
    const auto body = json::Marshal(t.ToResults());
    ASSERT_TRUE(body);
    EXPECT_NE(body->find(R"("results":"bad \ufffd\ufffd end")"), std::string::npos) << *body;
}

}  // namespace
}  // namespace tarvelon::agent
