// Registration, verification, reconciliation, the portal client and the ping against the loopback
// test portal, with the host readings answered from tables.

#include "agent/portal/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/bootid/bootid.h"
#include "agent/config/activity_state.h"
#include "agent/host/host_info_test_support.h"
#include "agent/portal/ping.h"
#include "agent/portal/portal.h"
#include "agent/portal/portal_request.h"
#include "platform/foundation/base64.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::agent {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;
namespace json = vlib::json;

constexpr const char* kAccountKey = "acct0123456789abcdef0123456789ab";
constexpr const char* kAPIKey = "Key0123456789abcdef0123456789abc";

std::vector<std::string> matching(const std::vector<std::string>& entries, std::string_view part) {
    std::vector<std::string> found;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                 [&](const std::string& entry) { return entry.find(part) != std::string::npos; });
    return found;
}

class Registration : public ::testing::Test {
protected:
    Registration() {
        vlib::log::GlobalRedactWriter().SetSecrets({});
        testsupport::answerAsFixedMac(sources, runner, requestSleeper, "mac-mini.corp.example.com");
        running.HostInfo.Sources = &sources;
        running.RootDir = root.makeDirectory("/agent");
        running.RequestSleeper = &requestSleeper;
        running.RegistrationSleeper = &registrationSleeper;
        running.UpdateConfig([this](AgentConfigT& config) {
            config.APIUrl = portal.agentAPIURL();
            config.AllowHttp = true;
            config.AccountKey = kAccountKey;
            config.OrganizationKey = "org-1";
            config.Tags = "lab";
            config.HostUniqueId = "PLATFORM-UUID";
        });
    }
    ~Registration() override { vlib::log::GlobalRedactWriter().SetSecrets({}); }

    void registered(std::uint32_t id = 42, const std::string& key = kAPIKey) {
        running.UpdateConfig([&](AgentConfigT& config) {
            config.AgentID = id;
            config.APIKey = key;
        });
        running.updatePortal();
    }
    static std::string registrationReply(std::uint32_t id, const std::string& key) {
        return R"({"agent":{"id":)" + std::to_string(id) + R"(,"api_key":")" + key + R"("}})";
    }

    testing::TempRoot root;
    testing::TestPortal portal;
    vlib::command::FakeRunner runner;
    HostInfoSources sources;
    vlib::context::FakeSleeper requestSleeper;
    vlib::context::FakeSleeper registrationSleeper;
    RunningConfigT running;
};

TEST_F(Registration, SendsTheAgentWithoutAuthorisationAndLogsItRedacted) {
    portal.enqueue(Route::register_, Reply(201, registrationReply(42, kAPIKey)));
    vlib::log::fakes::LogCapture log;
    ASSERT_TRUE(running.Register()) << running.Register().error();
    vlib::log::Info(std::string("later line naming ") + kAPIKey);

    const auto sent = portal.journal(Route::register_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/api/v1/agents/register");
    EXPECT_FALSE(sent[0].header("Authorization").has_value());
    const auto body = json::Value::parse(sent[0].body);
    EXPECT_EQ(body["account_key"], kAccountKey);
    EXPECT_EQ(body["organization_key"], "org-1");
    const auto& agent = body["agent"];
    EXPECT_FALSE(agent.contains("id"));
    EXPECT_FALSE(agent.contains("api_key"));
    EXPECT_EQ(agent["arch"], "amd64");
    EXPECT_EQ(agent["go_os"], "darwin");
    EXPECT_EQ(agent["hostname"], "mac-mini");
    EXPECT_EQ(agent["mac_addrs"], json::Value::parse(R"(["aa:bb:cc:00:00:01"])"));
    EXPECT_EQ(agent["os_major"], 14);
    EXPECT_EQ(agent["os_minor"], 2);
    EXPECT_EQ(agent["os"], "macOS 14.2.1");
    EXPECT_EQ(agent["tags"], "lab");
    EXPECT_EQ(agent["version"], "0.14.182");
    EXPECT_EQ(agent["host_unique_id"], "PLATFORM-UUID");
    EXPECT_EQ(agent["identity"]["host_unique_id"], "PLATFORM-UUID");
    EXPECT_EQ(agent["identity"]["hostname"], "mac-mini");
    EXPECT_EQ(agent["identity"]["boot_id"], bootid::Get());

    EXPECT_EQ(running.Config().AgentID, 42u);
    EXPECT_EQ(running.Config().APIKey, kAPIKey);

    const auto entries = log.entries();
    const auto data = matching(entries, "registration data: ");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_THAT(data[0], HasSubstr(R"("account_key":"[REDACTED]")"));
    EXPECT_THAT(matching(entries, "registered agent#42 with portal in "), Not(::testing::IsEmpty()));
    for (const auto& entry : entries) {
        EXPECT_THAT(entry, AllOf(Not(HasSubstr(kAccountKey)), Not(HasSubstr(kAPIKey))));
    }
}

TEST_F(Registration, AnAgentAlreadyRegisteredSendsItsKeyButNeverLogsIt) {
    registered(7, "OldKey0123456789abcdef0123456789");
    portal.enqueue(Route::register_, Reply(201, registrationReply(8, kAPIKey)));
    vlib::log::fakes::LogCapture log;
    ASSERT_TRUE(running.Register());
    const auto body = json::Value::parse(portal.journal(Route::register_).at(0).body);
    EXPECT_EQ(body["agent"]["id"], 7);
    EXPECT_EQ(body["agent"]["api_key"], "OldKey0123456789abcdef0123456789");
    const auto data = matching(log.entries(), "registration data: ");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_THAT(data[0], HasSubstr(R"("id":7,"api_key":"[REDACTED]")"));
    EXPECT_THAT(data[0], Not(HasSubstr("OldKey")));
}

TEST_F(Registration, RefusalsAndInvalidRepliesAreRetriedWithTheirPauses) {
    struct Case {
        Reply reply;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Reply(201, registrationReply(0, kAPIKey)), "invalid agent ID"},
        {Reply(201, R"({"agent":{"id":5}})"), "invalid API key"},
        {Reply(201, "<html>"),
         "unable to parse registration info: invalid character '<' looking for beginning of value"},
        {Reply(500, "oops"), "unable to POST " + portal.agentAPIURL() + "/agents/register: 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        vlib::context::FakeSleeper pauses;
        portal.enqueue(Route::register_, c.reply);
        portal.enqueue(Route::register_, c.reply);
        vlib::log::fakes::LogCapture log;
        auto result = retry(
            "register agent", [&] { return running.Register(); }, 2, std::chrono::seconds(5), pauses);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_THAT(pauses.pauses(), ElementsAre(std::chrono::seconds(5)));
        EXPECT_THAT(log.entries(), Contains("warn register agent failed (1/2): " + c.error));
        EXPECT_THAT(log.entries(), Contains("warn register agent failed (2/2): " + c.error));
        EXPECT_EQ(running.Config().AgentID, 0u);
    }

    // A bad reply, then a good one: registered after one pause.
    vlib::context::FakeSleeper pauses;
    portal.enqueue(Route::register_, cases[0].reply);
    portal.enqueue(Route::register_, Reply(201, registrationReply(42, kAPIKey)));
    ASSERT_TRUE(retry(
        "register agent", [&] { return running.Register(); }, 2, std::chrono::seconds(5), pauses));
    EXPECT_EQ(pauses.pauses().size(), 1u);
    EXPECT_EQ(running.Config().AgentID, 42u);
}

TEST_F(Registration, LoopAgainstAnUnreachablePortalRunsEveryStepAndKeepsRunning) {
    running.UpdateConfig([](AgentConfigT& config) { config.APIUrl = "http://127.0.0.1:1/api/v1"; });
    // A folder that cannot hold the file: writing and reading it fail too.
    running.RootDir = root("/missing/agent");
    vlib::log::fakes::LogCapture log;
    running.registerLoop();

    const auto pauses = registrationSleeper.pauses();
    EXPECT_EQ(pauses.size(), 5u + 2u + 2u);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](auto p) { return p == std::chrono::seconds(60); }));
    const auto entries = log.entries();
    EXPECT_THAT(entries, Contains("error register agent failed (6/6): max retries reached"));
    EXPECT_THAT(entries, Contains("error persist config failed (3/3): max retries reached"));
    EXPECT_THAT(entries, Contains("error fetch config failed (3/3): max retries reached"));
    // The configuration names an account, so the give-up is the structured line.
    EXPECT_EQ(matching(entries, "error failed to register agent").size(), 3u);
    EXPECT_EQ(running.Config().AgentID, 0u);
    EXPECT_EQ(running.Config().HTTPUsername, "0");
    ASSERT_NE(running.Portal, nullptr);
}

TEST_F(Registration, GiveUpWithoutAnyAccountLogsTheWrappedError) {
    running.UpdateConfig([](AgentConfigT& config) {
        config.AccountKey.clear();
        config.OrganizationKey.clear();
    });
    vlib::log::fakes::LogCapture log;
    running.disableAndExit(gostd::Error("portal down"));
    EXPECT_THAT(log.entries(), ElementsAre("error unable to register agent: portal down"));
}

TEST_F(Registration, VerificationRepliesAnswerWithTheirWarnings) {
    struct Case {
        std::string body;
        bool valid;
        std::string token;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {R"({"result":false,"dedupe_token":"abc"})", false, "abc", {}},
        {R"({"result":true,"dedupe_token":"abc"})", true, "abc", {}},
        {R"({"result":"no","dedupe_token":"t"})",
         true,
         "t",
         {"unable to parse verification result: unable to convert string to bool"}},
        {R"({"result":1,"dedupe_token":true})",
         true,
         "",
         {"unable to parse dedupe token: unable to convert bool to string",
          "unable to parse verification result: unable to convert float64 to bool"}},
        {"{}",
         true,
         "",
         {"unable to parse dedupe token: unable to convert <nil> to string",
          "unable to parse verification result: unable to convert <nil> to bool"}},
        {R"({"result":[],"dedupe_token":{}})",
         true,
         "",
         {"unable to parse dedupe token: unable to convert map[string]interface {} to string",
          "unable to parse verification result: unable to convert []interface {} to bool"}},
        {"not json", true, "", {"unable to parse verification response: invalid character 'o' in literal null"}},
        {"[true]",
         true,
         "",
         {"unable to parse verification response: json: cannot unmarshal array into Go value of type "
          "map[string]interface {}: [true]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        vlib::log::fakes::LogCapture log;
        const auto [valid, token] = parseVerifyResponse(c.body);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(token, c.token);
        const auto warnings = matching(log.entries(), "warn ");
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
    }

    // The body in the warning is cut.
    vlib::log::fakes::LogCapture log;
    parseVerifyResponse("x" + std::string(9000, 'y'));
    const auto warnings = matching(log.entries(), "unable to parse verification response");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("xyyy"));
    EXPECT_LT(warnings[0].size(), 4096u + 200u);
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - 3), "...");
}

TEST_F(Registration, VerificationFailuresAnswerFalseOnlyForRefusedCredentials) {
    registered();
    for (const auto& [status, valid] : std::vector<std::pair<int, bool>>{
             {400, false}, {401, false}, {403, false}, {404, true}, {500, true}, {503, true}}) {
        SCOPED_TRACE(status);
        portal.enqueue(Route::verify, Reply(status, "{}"));
        EXPECT_EQ(running.verifyRegistration(), valid);
    }
    // A portal that cannot be reached never makes the agent register again.
    running.UpdateConfig([](AgentConfigT& config) { config.APIUrl = "http://127.0.0.1:1/api/v1"; });
    running.updatePortal();
    EXPECT_TRUE(running.verifyRegistration());
}

TEST_F(Registration, VerificationSendsTheIdentityAndCarriesTheDedupeTokenForward) {
    registered();
    running.HostInfo.Hostname = "mac-mini";
    running.HostInfo.MACAddrs = std::vector<std::string>{"aa:bb:cc:00:00:01"};
    running.establishIdentity();
    portal.enqueue(Route::verify, Reply(200, R"({"result":true,"dedupe_token":"abc"})"));
    portal.enqueue(Route::verify, Reply(200, R"({"result":true})"));
    EXPECT_TRUE(running.verifyRegistration());
    EXPECT_EQ(running.Identity.DedupeToken, "abc");
    EXPECT_TRUE(running.verifyRegistration());
    EXPECT_EQ(running.Identity.DedupeToken, "abc");  // a reply without a token keeps it

    const auto sent = portal.journal(Route::verify);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, "/api/v1/agents/42/verify");
    EXPECT_EQ(sent[0].header("Authorization"),
              "Basic " + platform::foundation::base64Encode(std::string("42:") + kAPIKey));
    EXPECT_EQ(sent[0].query,
              "dedupe_token=&host_unique_id=PLATFORM-UUID&hostname=mac-mini&last_boot_time=0001-01-01T00%3A00%3A00Z"
              "&mac_addresses%5B%5D=aa%3Abb%3Acc%3A00%3A00%3A01");
    EXPECT_THAT(sent[1].query, ::testing::StartsWith("dedupe_token=abc&"));
}

class Reconciliation : public Registration {
protected:
    void SetUp() override {
        registered();
        ASSERT_TRUE(running.persistAgentConfig());
    }
    void changeFile(const std::function<void(AgentConfigT&)>& change) {
        auto disk = readPlistConfigFromPath(configFile(running.RootDir)).value();
        change(disk);
        ASSERT_TRUE(writePlistConfigToPath(disk, configFile(running.RootDir)));
    }
    AgentConfigT onDisk() { return readPlistConfigFromPath(configFile(running.RootDir)).value(); }
};

TEST_F(Reconciliation, AFileThatAgreesNeedsNoPortal) {
    vlib::log::fakes::LogCapture log;
    running.reconcileAgentConfig();
    EXPECT_TRUE(portal.journal().empty());
    EXPECT_THAT(log.entries(), Contains("debug reconcile: agent config already up-to-date"));
}

TEST_F(Reconciliation, AFileChangedByHandIsRestoredWhenThePortalAcceptsTheMemory) {
    changeFile([](AgentConfigT& config) {
        config.AgentID = 99;
        config.APIKey = "changed";
    });
    portal.enqueue(Route::verify, Reply(200, R"({"result":true})"));
    vlib::log::fakes::LogCapture log;
    running.reconcileAgentConfig();
    EXPECT_EQ(onDisk().AgentID, 42u);
    EXPECT_EQ(onDisk().APIKey, kAPIKey);
    const auto entries = log.entries();
    EXPECT_THAT(entries, Contains("warn reconcile: stored Agent ID does not match"));
    EXPECT_THAT(entries, Contains("warn reconcile: stored API Key does not match"));
    EXPECT_THAT(entries, Contains("info reconcile: restored on-disk config from memory"));
}

TEST_F(Reconciliation, ATransientVerifyFailureChangesNothing) {
    changeFile([](AgentConfigT& config) { config.AgentID = 99; });
    portal.enqueue(Route::verify, Reply(500, ""));
    vlib::log::fakes::LogCapture log;
    running.reconcileAgentConfig();
    EXPECT_EQ(onDisk().AgentID, 99u);
    EXPECT_EQ(running.Config().AgentID, 42u);
    EXPECT_THAT(log.entries(), Contains("warn reconcile: verify failed transiently, will retry next cycle"));
    EXPECT_TRUE(portal.journal(Route::register_).empty());
}

TEST_F(Reconciliation, RejectedMemoryCredentialsRegisterAgain) {
    changeFile([](AgentConfigT& config) { config.APIKey = "changed"; });
    portal.enqueue(Route::verify, Reply(200, R"({"result":false})"));
    portal.enqueue(Route::register_, Reply(201, registrationReply(77, "New0123456789abcdef0123456789abc")));
    vlib::log::fakes::LogCapture log;
    running.reconcileAgentConfig();
    EXPECT_THAT(log.entries(), Contains("warn reconcile: portal rejected memory creds, triggering re-registration"));
    EXPECT_EQ(running.Config().AgentID, 77u);
    EXPECT_EQ(onDisk().AgentID, 77u);
    EXPECT_EQ(onDisk().APIKey, "New0123456789abcdef0123456789abc");
    EXPECT_EQ(running.Config().HTTPUsername, "77");
    EXPECT_EQ(running.Config().HTTPPassword, "New0123456789abcdef0123456789abc");
}

TEST_F(Reconciliation, AnUnreadableFileIsOnlyAWarning) {
    std::filesystem::remove(configFile(running.RootDir));
    vlib::log::fakes::LogCapture log;
    running.reconcileAgentConfig();
    EXPECT_THAT(log.entries(), Contains("warn reconcile: unable to read on-disk config"));
    EXPECT_TRUE(portal.journal().empty());
}

TEST_F(Registration, UninstallTasksAreParsedAndTheAgentDeleted) {
    registered();
    portal.enqueue(Route::uninstallTasks,
                   Reply(200, R"({"tasks":[{"id":5,"type":"uninstall"},{"id":6,"type":"no_such_type"}]})"));
    auto tasks = running.Portal->GetUninstallTasks(42);
    ASSERT_TRUE(tasks) << tasks.error();
    ASSERT_EQ(tasks->size(), 2u);
    EXPECT_EQ((*tasks)[0]->Task().ID, 5u);
    EXPECT_EQ((*tasks)[0]->Task().Type, "uninstall");
    EXPECT_FALSE((*tasks)[0]->Task().Metrics.NetworkCallEnd.isZero());

    portal.enqueue(Route::uninstallTasks, Reply(200, "nope"));
    EXPECT_FALSE(running.Portal->GetUninstallTasks(42));

    ASSERT_TRUE(running.Portal->DeleteAgent(42));
    const auto deleted = portal.journal(Route::deleteAgent);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].method, "DELETE");
    EXPECT_EQ(deleted[0].path, "/api/v1/agents/42");
    EXPECT_EQ(deleted[0].header("Authorization"),
              "Basic " + platform::foundation::base64Encode(std::string("42:") + kAPIKey));
    EXPECT_EQ(portal.journal(Route::uninstallTasks).at(0).path, "/api/v1/tasks/uninstall");

    portal.enqueue(Route::deleteAgent, Reply(404, ""));
    EXPECT_FALSE(running.Portal->DeleteAgent(42));
}

TEST_F(Registration, PingCountsOnlyA201AndEvenWithAnUnreadableBody) {
    registered();
    PingData data;
    data.HostInfo.Hostname = "mac-mini";

    const auto before = Activity().Snapshot().TaskCheckCount;
    portal.enqueue(Route::ping, Reply(200, R"({"tasks":[]})"));
    auto wrongStatus = running.Ping(data);
    ASSERT_FALSE(wrongStatus);
    EXPECT_TRUE(AsHTTPError(wrongStatus.error()).has_value());
    EXPECT_EQ(wrongStatus.error().text(), "unable to POST " + portal.agentAPIURL() + "/ping: 200 OK");
    EXPECT_EQ(Activity().Snapshot().TaskCheckCount, before);

    portal.enqueue(Route::ping, Reply(201, "{}"));
    auto empty = running.Ping(data);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->Tasks.empty());
    EXPECT_EQ(Activity().Snapshot().TaskCheckCount, before + 1);

    portal.enqueue(Route::ping, Reply(201, "not json"));
    const auto dateBefore = Activity().Snapshot().TaskCheckDate;
    auto unreadable = running.Ping(data);
    ASSERT_FALSE(unreadable);
    EXPECT_THAT(unreadable.error().text(), ::testing::StartsWith("unable to parse pong response: "));
    EXPECT_EQ(Activity().Snapshot().TaskCheckCount, before + 2);
    EXPECT_GE(Activity().Snapshot().TaskCheckDate.unixSeconds, dateBefore.unixSeconds);

    const auto sent = portal.journal(Route::ping);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].path, "/api/v1/ping");
    EXPECT_EQ(sent[0].header("Authorization"),
              "Basic " + platform::foundation::base64Encode(std::string("42:") + kAPIKey));
    const auto body = json::Value::parse(sent[0].body);
    EXPECT_EQ(body["host_info"]["hostname"], "mac-mini");
    EXPECT_EQ(body["oxa_isolation_status"],
              json::Value::parse(R"({"oxa_host_isolated":false,"portal_params_hash":""})"));
}

TEST_F(Registration, PingReplySettingsAreNotApplied) {
    registered();
    running.UpdateConfig([](AgentConfigT& config) { config.IntervalGetTask = 600; });
    portal.enqueue(Route::ping,
                   Reply(201, R"({"agent_config":{"interval_get_task":60,"read_only_tasks_enabled":true}})"));
    auto pong = running.Ping(PingData{});
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->AgentConfig->IntervalGetTask, 60u);
    EXPECT_EQ(running.Config().IntervalGetTask, 600u);
    EXPECT_FALSE(running.Config().ReadOnlyTasksEnabled);
}

TEST_F(Registration, TheInstallRegistrationWritesTheFileAndGivesUpWithItsText) {
    portal.enqueue(Route::register_, Reply(201, registrationReply(42, kAPIKey)));
    ASSERT_TRUE(running.RegisterInstall());
    EXPECT_EQ(readPlistConfigFromPath(configFile(running.RootDir)).value().AgentID, 42u);
    EXPECT_NE(running.bootTimeGetter, nullptr);

    RunningConfigT other;
    other.HostInfo.Sources = &sources;
    other.RootDir = running.RootDir;
    other.RequestSleeper = &requestSleeper;
    other.RegistrationSleeper = &registrationSleeper;
    other.UpdateConfig([&](AgentConfigT& config) {
        config.APIUrl = portal.agentAPIURL();
        config.AllowHttp = true;
    });
    portal.enqueue(Route::register_, Reply(201, "{}"));
    portal.enqueue(Route::register_, Reply(201, "{}"));
    auto failed = other.RegisterInstall();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "unable to register agent with portal, max retries (2) reached: invalid agent ID");
}

}  // namespace
}  // namespace tarvelon::agent
