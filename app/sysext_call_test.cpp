// The sysext-call tool, run as a child process against a recording service on the daemon socket.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace v1 = ::tarvelon::agent::darwin::v1;
using namespace std::string_literals;

class SysextCall : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::RecordingSysextService service;

    static testing::ProcessResult call(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), SYSEXT_CALL);
        return testing::runProcess(arguments);
    }
};

TEST_F(SysextCall, PrintsTheReplyInTextFormatWithPresentEmptyOptionals) {
    testing::GrpcTestServer server(service);
    v1::CheckSysextStatusResponse reply;
    reply.set_bundle_id("com.tarvelon.sysext");
    reply.set_status(static_cast<v1::SysextStatus>(7));
    reply.mutable_host_isolation_status();
    reply.set_version("");
    reply.set_error("");
    service.setReply("CheckSysextStatus", reply);

    const testing::ProcessResult result = call({"CheckSysextStatus"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput,
              "bundle_id: \"com.tarvelon.sysext\"\n"
              "status: 7\n"
              "host_isolation_status {\n"
              "}\n"
              "version: \"\"\n"
              "error: \"\"\n");
    EXPECT_EQ(result.standardError, "");
    ASSERT_EQ(service.calls().size(), 1u);
    EXPECT_EQ(service.calls()[0].request, "");
}

TEST_F(SysextCall, SendsTextRequestsAndRawBytesOnNamesAndPaths) {
    testing::GrpcTestServer server(service, root("/d.sock"));
    struct Case {
        std::vector<std::string> arguments;
        std::string method;
        std::string request;
        std::string output;
    };
    const std::vector<Case> cases{
        {{"--socket", root("/d.sock"), "IsolateHost", "rules: \"not json\""}, "IsolateHost", "\x0a\x08not json"s, ""},
        {{"EnableEDR", "edr_tags_path: [\"/b\", \"/a\"]", "--socket", root("/d.sock")},
         "EnableEDR",
         "\x12\x02/b\x12\x02/a"s,
         ""},
        {{"--socket", root("/d.sock"), "/tarvelon.agent.darwin.v1.SysextService/UnmountVolume", "--hex", "0a022f56"},
         "UnmountVolume",
         "\x0a\x02/V"s,
         ""},
        {{"--socket", root("/d.sock"), "ReleaseHost", "--hex", "4801"}, "ReleaseHost", "\x48\x01"s, ""},
    };
    for (const Case& test : cases) {
        const testing::ProcessResult result = call(test.arguments);
        EXPECT_EQ(result.exitStatus, 0) << test.method << ": " << result.standardError;
        EXPECT_EQ(result.standardOutput, test.output) << test.method;
        ASSERT_FALSE(service.calls().empty());
        EXPECT_EQ(service.calls().back().method, test.method);
        EXPECT_EQ(service.calls().back().request, test.request) << test.method;
    }
    EXPECT_EQ(service.calls().size(), cases.size());
}

TEST_F(SysextCall, ANonOKStatusPrintsItsCodeAndMessageAndExitsOne) {
    testing::GrpcTestServer server(service);
    service.setStatus("PrepareForUninstall", grpc::Status(grpc::StatusCode::UNKNOWN, "extension state unknown"));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"PrepareForUninstall"}, "status 2: extension state unknown\n"},
        {{"/tarvelon.agent.darwin.v1.SysextService/prepareForUninstall", "--hex", ""}, "status 12: \n"},
        {{"/other.Service/Call", "--hex", "00"}, "status 12: \n"},
    };
    for (const auto& [arguments, expected] : cases) {
        const testing::ProcessResult result = call(arguments);
        EXPECT_EQ(result.exitStatus, 1) << arguments[0];
        EXPECT_EQ(result.standardError, expected) << arguments[0];
        EXPECT_EQ(result.standardOutput, "");
    }
    const testing::ProcessResult undecodable = call({"IsolateHost", "--hex", "0a0a"});
    EXPECT_EQ(undecodable.exitStatus, 1);
    EXPECT_TRUE(undecodable.standardError.starts_with("status ")) << undecodable.standardError;
    EXPECT_EQ(service.calls().size(), 1u);
}

TEST_F(SysextCall, FailsWithOneWhenNothingListens) {
    const testing::ProcessResult result = call({"CheckSysextStatus"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_TRUE(result.standardError.starts_with("status 14: ")) << result.standardError;
}

TEST_F(SysextCall, UsageErrorsExitSixtyFourWithoutACall) {
    testing::GrpcTestServer server(service);
    const std::vector<std::vector<std::string>> cases{
        {},
        {"checkSysextStatus"},
        {"CheckSysextStatus", "bundle_id: \"x\"", "extra"},
        {"CheckSysextStatus", "nonsense: 1"},
        {"CheckSysextStatus", "bundle_id: \"x\"", "--hex", "00"},
        {"CheckSysextStatus", "--hex", "0"},
        {"CheckSysextStatus", "--hex", "zz"},
        {"CheckSysextStatus", "--hex"},
        {"/other.Service/Call", "bundle_id: \"x\""},
        {"/other.Service/Call"},
        {"--verbose", "CheckSysextStatus"},
        {"--socket", "a", "--socket", "b", "CheckSysextStatus"},
    };
    for (const auto& arguments : cases) {
        const testing::ProcessResult result = call(arguments);
        EXPECT_EQ(result.exitStatus, 64) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_NE(result.standardError.find("usage: sysext-call"), std::string::npos);
    }
    EXPECT_TRUE(service.calls().empty());
}

}  // namespace
}  // namespace tarvelon::app
