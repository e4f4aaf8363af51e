#include "agent/tasks/evidence/defender_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agent/config/agent_config.h"
#include "platform/security/code_signing.h"
#include "testing/temp_root.h"
#include "vlib/mdatp/mdatp.h"
#include "vlib/settings/settings.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;
namespace security = platform::security;
using ::testing::HasSubstr;

runDefenderCommandParams paramsOf(const std::string& text) {
    runDefenderCommandParams params;
    EXPECT_TRUE(json::Unmarshal(text, params)) << text;
    return params;
}

TEST(DefenderCommandTask, ArgumentsFromSubcommandFormatAndOptions) {
    using Args = std::vector<std::string>;
    const std::pair<std::string, Args> cases[] = {
        {R"({"subcommand":"threat list","output_format":"json","options":{"type":"virus"}})",
         {"threat", "list", "--output", "json", "--type", "virus"}},
        {R"({"subcommand":"health --field healthy","output_format":"human"})",
         {"health", "--field", "healthy", "--output", "human"}},
        {R"({"subcommand":"health","output_format":"JSON"})", {"health"}},
        {R"({"subcommand":"a  b "})", {"a", "", "b", ""}},
        {R"({})", {""}},
        {R"({"subcommand":"scan","options":{"quick":true,"full":false,"count":5,"ratio":2.0,"half":0.5,)"
         R"("empty":"","none":null,"list":[1],"map":{"a":1},"neg":-3}})",
         {"scan", "--count", "5", "--neg", "-3", "--quick", "--ratio", "2"}},
    };
    for (const auto& [text, args] : cases) EXPECT_EQ(parseMdatpArgs(paramsOf(text)), args) << text;
}

TEST(DefenderCommandTask, OutputOfAnyShapeGivesAResult) {
    const gostd::Result<std::string> ok = std::string("x");
    struct Case {
        std::string output;
        std::string format;
        json::Value expected;
    };
    const Case cases[] = {
        {R"({"healthy":true})", "json", json::Value::parse(R"({"output_json":{"healthy":true},"exit_code":0})")},
        {R"([1,"a"])", "json", json::Value::parse(R"({"output_json":[1,"a"],"exit_code":0})")},
        {R"("text")", "json", json::Value::parse(R"({"output_json":"text","exit_code":0})")},
        {"null", "json", json::Value::parse(R"({"output_json":null,"exit_code":0})")},
        {"42", "json", json::Value::parse(R"({"output_json":"NDI=","exit_code":0})")},
        {"not json", "json", json::Value::parse(R"({"output_json":"bm90IGpzb24=","exit_code":0})")},
        {"", "json", json::Value::parse(R"({"output_json":"","exit_code":0})")},
        {R"({"a":1})", "JSON", json::Value::parse(R"({"output_string":"{\"a\":1}","exit_code":0})")},
        {"", "human", json::Value::parse(R"({"output_string":"","exit_code":0})")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(processMdatpOutput(c.output, c.format).toValue(), c.expected) << c.output << " " << c.format;
    }
}

// The client and `codesign` stand-ins through the real command runner.
class DefenderCommandRuns : public ::testing::Test {
protected:
    void SetUp() override {
        previousPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        root.makeDirectory("/usr/bin");
        ASSERT_EQ(::symlink(EVIDENCE_CODESIGN_TOOL, root("/usr/bin/codesign").c_str()), 0);
        ::setenv("PATH", (root("/usr/bin") + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", previousPath_.c_str(), 1); }

    void installClient(const std::string& script, bool signedByMicrosoft = true) {
        root.makeDirectory("/Applications/Microsoft Defender.app/Contents/Resources/Tools");
        const std::string path = vlib::mdatp::ClientPath();
        std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        security::SigningDatabase::Entries entries;
        if (signedByMicrosoft) {
            security::SigningInformation signature;
            signature.identifier = vlib::settings::Get().mdatpSigningIdentifier;
            signature.teamIdentifier = vlib::settings::Get().mdatpTeamIdentifier;
            signature.anchor = security::SigningInformation::Anchor::appleGeneric;
            signature.leafSubject = {{"OU", *signature.teamIdentifier}};
            signature.certificateFields = {{"1.2.840.113635.100.6.1.13"}, {"1.2.840.113635.100.6.2.6"}};
            entries[path] = signature;
        }
        security::SigningDatabase::write(entries);
    }

    json::Value run(const std::string& params) {
        TaskT task;
        task.ID = 5;
        task.Type = "run_macos_defender_command";
        task.Params.bytes = params;
        runDefenderCommandTask handler(std::move(task));
        RunningConfigT config;
        auto processed = handler.Process(config);
        EXPECT_TRUE(processed) << processed.error();
        return handler.Task().Results;
    }

    testing::TempRoot root;

private:
    std::string previousPath_;
};

TEST_F(DefenderCommandRuns, ExitStatusesSignalsAndAMissingClient) {
    installClient(R"(echo "{\"args\":\"$*\"}")");
    EXPECT_EQ(run(R"({"subcommand":"health --field healthy","output_format":"json"})"),
              json::Value::parse(R"({"output_json":{"args":"health --field healthy --output json"},"exit_code":0})"));

    installClient("echo 'not licensed: exit status 3: sorry'; exit 2");
    EXPECT_EQ(run(R"({"subcommand":"threat list"})"),
              json::Value::parse(
                  R"({"output_string":"","error_string":"not licensed: exit status 3: sorry","exit_code":2})"));

    installClient("kill -9 $$");
    EXPECT_EQ(run(R"({"subcommand":"scan quick","output_format":"json"})"),
              json::Value::parse(R"({"output_json":"","exit_code":-1})"));

    // Another team's signature: `codesign` refuses and the client never runs.
    installClient("echo ran > \"$0.ran\"", false);
    const auto refused = run(R"({"subcommand":"health"})");
    EXPECT_EQ(refused.at("exit_code"), 1);
    EXPECT_THAT(refused.at("error_string").get<std::string>(), HasSubstr("code object is not signed at all"));
    EXPECT_FALSE(std::ifstream(vlib::mdatp::ClientPath() + ".ran").good());

    ASSERT_EQ(::unlink(vlib::mdatp::ClientPath().c_str()), 0);
    EXPECT_EQ(run(R"({"subcommand":"health"})"),
              json::Value::parse(R"({"output_string":"","error_string":"mdatp not found","exit_code":-1})"));

    // A signature check that cannot run at all is a failure too, not a silent 0.
    installClient("echo fine");
    ::setenv("PATH", root("/nowhere").c_str(), 1);
    const auto unchecked = run(R"({"subcommand":"health"})");
    EXPECT_EQ(unchecked.at("exit_code"), -1);
    EXPECT_THAT(unchecked.at("error_string").get<std::string>(),
                HasSubstr(R"(exec: "codesign": executable file not found in $PATH)"));
}

TEST_F(DefenderCommandRuns, OnlyUndecodableParametersFailTheTask) {
    TaskT task;
    task.Type = "RUN_macOS_Defender_Command";
    task.Params.bytes = R"({"options":[1]})";
    auto handler = NewTask(task);
    EXPECT_FALSE(handler->IsReadOnly());
    RunningConfigT config;
    auto processed = handler->Process(config);
    ASSERT_FALSE(processed);
    EXPECT_THAT(processed.error().text(), HasSubstr("unable to parse task parameters: "));
    EXPECT_THAT(processed.error().text(), HasSubstr(R"({"options":[1]})"));
}

}  // namespace
}  // namespace tarvelon::agent
