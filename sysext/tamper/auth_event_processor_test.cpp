#include "sysext/tamper/auth_event_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/json.h"
#include "testing/fake_code_identities.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
namespace sec = platform::security;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr pid_t kParentPid = 700;

struct Process {
    std::optional<std::string> signingID;
    std::optional<std::string> teamID;
    bool platformBinary = false;
    std::string executable = "/usr/local/bin/unknown";
};

es::es_file_t file(std::string path) { return es::es_file_t{es::es_string_token_t::text(std::move(path)), false}; }

es::es_message_t authMessage(const Process& actor, es::es_event_type_t type, es::es_events_t event) {
    es::es_message_t m;
    m.action_type = es::ES_ACTION_TYPE_AUTH;
    m.event_type = type;
    m.event = std::move(event);
    m.time = {1709647629, 0};
    m.process.audit_token.pid = 4242;
    m.process.audit_token.pidVersion = 1;
    m.process.audit_token.euid = 501;
    m.process.audit_token.ruid = 501;
    m.process.parent_audit_token.pid = kParentPid;
    m.process.parent_audit_token.pidVersion = 1;
    m.process.is_platform_binary = actor.platformBinary;
    m.process.signing_id =
        actor.signingID ? es::es_string_token_t::text(*actor.signingID) : es::es_string_token_t::null();
    m.process.team_id = actor.teamID ? es::es_string_token_t::text(*actor.teamID) : es::es_string_token_t::null();
    m.process.executable = file(actor.executable);
    return m;
}

es::es_message_t openOf(const Process& actor, const std::string& path) {
    return authMessage(actor, es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{1, file(path)});
}

es::es_message_t unlinkOf(const Process& actor, const std::string& path) {
    return authMessage(actor, es::ES_EVENT_TYPE_AUTH_UNLINK, es::es_event_unlink_t{file(path), file("/")});
}

const Process kUnknown{"com.example.unknown", "OTHER12345"};
const Process kOwnTeam{"com.tarvelon.daemon", std::string(ownTeamIdentifier())};
const Process kCodesign{"com.apple.security.codesign", std::nullopt, true, "/usr/bin/codesign"};

class AuthEventProcessorTest : public ::testing::Test {
protected:
    void start() {
        AuthEventProcessor::Options options;
        options.identities = &identities;
        options.reportError = [this](common::ErrorClass c, std::string m, std::string f, std::string fn, std::int64_t,
                                     std::optional<float> rate) {
            reports.push_back(m + " | " + f + " | " + fn + (rate ? " | sampled" : ""));
            EXPECT_EQ(c, common::ErrorClass::endpointSecurity);
        };
        monitor = makeAuthEventMonitor(service, options);
    }
    AuthEventProcessor& processor() { return monitor->processor(); }

    // Posts a message and waits until the processor released it (or the service answered it from
    // its cache); returns the answer given.
    es::SimulatedService::Response answer(es::es_message_t message) {
        const auto before = service.responses().size();
        const auto cachedBefore = service.cachedAnswerCount();
        service.post(std::move(message));
        service.waitUntilDelivered();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((service.responses().size() == before || service.outstandingCount() != 0) &&
               service.cachedAnswerCount() == cachedBefore && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (service.cachedAnswerCount() != cachedBefore) return es::SimulatedService::Response{};
        const auto responses = service.responses();
        EXPECT_GT(responses.size(), before);
        return responses.empty() ? es::SimulatedService::Response{} : responses.back();
    }

    std::string path(std::string_view systemPath) const { return root(systemPath); }

    testing::TempRoot root;
    testing::LogCapture logs;
    testing::FakeCodeIdentities identities;
    std::vector<std::string> reports;
    es::SimulatedService service;
    std::unique_ptr<EventMonitor<AuthEventProcessor>> monitor;
};

TEST_F(AuthEventProcessorTest, SubscribesTheEightTypesAndMutesOnlyTheGuardedPathsInverted) {
    start();
    es::es_client_t* client = processor().client;
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(service.subscriptions(client),
              (std::set<es::es_event_type_t>{es::ES_EVENT_TYPE_AUTH_UNLINK, es::ES_EVENT_TYPE_AUTH_RENAME,
                                             es::ES_EVENT_TYPE_AUTH_TRUNCATE, es::ES_EVENT_TYPE_AUTH_CREATE,
                                             es::ES_EVENT_TYPE_AUTH_LINK, es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
                                             es::ES_EVENT_TYPE_AUTH_COPYFILE, es::ES_EVENT_TYPE_AUTH_OPEN}));
    EXPECT_TRUE(service.isTargetMutingInverted(client));
    EXPECT_THAT(
        service.mutedPaths(client),
        ElementsAre(
            Pair(path("/Applications/Tarvelon.app"), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX),
            Pair(path("/Library/Application Support/Tarvelon"), es::ES_MUTE_PATH_TYPE_TARGET_PREFIX),
            Pair(path("/Library/LaunchDaemons/com.tarvelon.daemon.plist"), es::ES_MUTE_PATH_TYPE_TARGET_LITERAL),
            Pair(path("/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist"), es::ES_MUTE_PATH_TYPE_TARGET_LITERAL),
            Pair(path("/Library/LaunchDaemons/com.tarvelon.TarvelonUpdater.plist"),
                 es::ES_MUTE_PATH_TYPE_TARGET_LITERAL)));

    // Elsewhere nothing arrives.
    service.post(unlinkOf(kUnknown, path("/Users/someone/file")));
    service.waitUntilDelivered();
    EXPECT_EQ(service.deliveredCount(), 0u);
}

TEST_F(AuthEventProcessorTest, DecisionTable) {
    const auto own = testing::teamSignature("com.tarvelon.TarvelonAgent", std::string(ownTeamIdentifier()));
    struct Row {
        const char* name;
        es::es_message_t message;
        std::optional<sec::SigningInformation> parent;
        bool isFlags;
        std::uint32_t value;
        bool cache;
        bool recorded;
    };
    const std::string support = "/Library/Application Support/Tarvelon";
    const std::string sysextDir = "/Applications/Tarvelon.app/Contents/Library/SystemExtensions";
    const Row rows[] = {
        {"own team opens", openOf(kOwnTeam, path(support + "/x")), {}, true, 0xffffffff, true, false},
        {"own team unlinks",
         unlinkOf(kOwnTeam, path(support + "/x")),
         {},
         false,
         es::ES_AUTH_RESULT_ALLOW,
         true,
         false},
        {"unknown process opens a guarded file",
         openOf(kUnknown, path(support + "/TarvelonAgent/TarvelonAgent.log")),
         {},
         true,
         0xfffffff5,
         true,
         true},
        {"unknown process opens EDRConfig.plist",
         openOf(kUnknown, path(support + "/TarvelonAgent/EDRConfig.plist")),
         {},
         true,
         0,
         true,
         true},
        {"unknown process opens the labels folder",
         openOf(kUnknown, path(support + "/TarvelonAgent/labels")),
         {},
         true,
         0,
         true,
         true},
        {"unknown process opens below labels_incoming",
         openOf(kUnknown, path(support + "/TarvelonAgent/labels_incoming/a.zip")),
         {},
         true,
         0,
         true,
         true},
        {"a sibling that only begins with labels",
         openOf(kUnknown, path(support + "/TarvelonAgent/labels2")),
         {},
         true,
         0xfffffff5,
         true,
         true},
        {"unknown process unlinks",
         unlinkOf(kUnknown, path(support + "/x")),
         {},
         false,
         es::ES_AUTH_RESULT_DENY,
         true,
         true},
        {"codesign under the agent", unlinkOf(kCodesign, path(support + "/x")), own, false, es::ES_AUTH_RESULT_ALLOW,
         false, false},
        {"codesign under a parent named like the agent but of another team", unlinkOf(kCodesign, path(support + "/x")),
         testing::teamSignature("com.tarvelon.TarvelonAgent", std::string("OTHER12345")), false,
         es::ES_AUTH_RESULT_DENY, false, true},
        {"codesign that is not a platform binary",
         unlinkOf(Process{"com.apple.security.codesign", std::nullopt, false}, path(support + "/x")), own, false,
         es::ES_AUTH_RESULT_DENY, true, true},
        {"ditto under the agent (only the updater may)",
         unlinkOf(Process{"com.apple.ditto", std::nullopt, true, "/usr/bin/ditto"}, path(support + "/x")), own, false,
         es::ES_AUTH_RESULT_DENY, false, true},
        {"xpc proxy under launchd", unlinkOf(Process{"com.apple.xpc.proxy", std::nullopt, true}, path(support + "/x")),
         testing::teamSignature("com.apple.xpc.launchd", std::nullopt, sec::SigningInformation::Anchor::apple), false,
         es::ES_AUTH_RESULT_ALLOW, false, false},
        {"sysextd opens the extensions folder",
         openOf(Process{"com.apple.sysextd", std::nullopt, true}, path(sysextDir)),
         {},
         true,
         0,
         true,
         true},
        {"another process opens the extensions folder",
         openOf(kUnknown, path(sysextDir)),
         {},
         true,
         0xfffffff5,
         true,
         true},
        {"a refusal of PerfPowerServices is not recorded",
         unlinkOf(Process{"com.apple.PerfPowerServices", std::nullopt, true, path("/usr/libexec/PerfPowerServices")},
                  path(support + "/x")),
         {},
         false,
         es::ES_AUTH_RESULT_DENY,
         true,
         false},
    };
    // Each row's process has a parent of its own (or none to be found).
    pid_t parentPid = 1000;
    for (const auto& row : rows) {
        ++parentPid;
        if (row.parent) identities.setSigned(parentPid, *row.parent);
    }
    start();
    parentPid = 1000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        processor().clearCache();  // each row is answered afresh
        const auto before = processor().blockedEventCount();
        auto message = row.message;
        message.process.parent_audit_token.pid = ++parentPid;
        const auto response = answer(std::move(message));
        EXPECT_EQ(response.isFlags, row.isFlags);
        EXPECT_EQ(response.value, row.value);
        EXPECT_EQ(response.cache, row.cache);
        EXPECT_EQ(processor().blockedEventCount(), before + (row.recorded ? 1 : 0));
    }
    EXPECT_TRUE(reports.empty());
}

TEST_F(AuthEventProcessorTest, LogLinesOfAReadOnlyAnswerAndOfParentDecisions) {
    identities.setSigned(
        kParentPid, testing::teamSignature("com.apple.Terminal", std::nullopt, sec::SigningInformation::Anchor::apple));
    start();
    auto message = openOf(kUnknown, path("/Library/Application Support/Tarvelon/TarvelonAgent/TarvelonAgent.log"));
    answer(std::move(message));
    answer(unlinkOf(kCodesign, path("/Applications/Tarvelon.app/Contents/Info.plist")));
    const auto lines = logs.messages("auth-event-processor");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "AuthEventProcessor is starting");
    EXPECT_EQ(lines[1], "[#1/1] Auth event processor returned READ ONLY for open event for pid 4242 at " +
                            path("/Library/Application Support/Tarvelon/TarvelonAgent/TarvelonAgent.log") +
                            " due to team ID OTHER12345, signing ID com.example.unknown");
    EXPECT_EQ(
        lines[2],
        "Blocking process with signing ID com.apple.security.codesign and unrecognized parent com.apple.Terminal ");
    EXPECT_EQ(lines[3], "[#1/2] Auth event processor DENIED unlink event for pid 4242 at " +
                            path("/Applications/Tarvelon.app/Contents/Info.plist") +
                            " due to team ID <none>, signing ID com.apple.security.codesign");
}

TEST_F(AuthEventProcessorTest, UpdateInProgressLetsSysextdReadTheExtensionsFolder) {
    start();
    const auto message = [&] {
        return openOf(Process{"com.apple.sysextd", std::nullopt, true},
                      path("/Applications/Tarvelon.app/Contents/Library/SystemExtensions"));
    };
    EXPECT_EQ(answer(message()).value, 0u);
    processor().isExtensionUpdateInProgress = true;
    processor().clearCache();
    EXPECT_EQ(answer(message()).value, 0xfffffff5u);
    EXPECT_THAT(logs.messages("auth-event-processor"), ::testing::Contains("Clearing Endpoint Security cache"));

    service.setClearCacheResult(es::ES_CLEAR_CACHE_RESULT_ERR_THROTTLE);
    processor().clearCache();
    EXPECT_THAT(logs.messages("auth-event-processor"),
                ::testing::Contains("Unable to clear Endpoint Security cache: error code 2"));
}

TEST_F(AuthEventProcessorTest, ParentDependentApprovalsAreNotReusedFromTheCache) {
    const std::string target = path("/Library/Application Support/Tarvelon/TarvelonAgent/TarvelonAgent");
    identities.setSigned(kParentPid,
                         testing::teamSignature("com.tarvelon.TarvelonAgent", std::string(ownTeamIdentifier())));
    identities.setSigned(kParentPid + 1, testing::teamSignature("com.evil.tool", std::string("EVIL123456")));
    start();
    EXPECT_EQ(answer(unlinkOf(kCodesign, target)).value, es::ES_AUTH_RESULT_ALLOW);
    // The same tool on the same file under a hostile parent reaches the processor again.
    auto hostile = unlinkOf(kCodesign, target);
    hostile.process.parent_audit_token.pid = kParentPid + 1;
    EXPECT_EQ(answer(std::move(hostile)).value, es::ES_AUTH_RESULT_DENY);
    EXPECT_EQ(service.cachedAnswerCount(), 0u);

    // Answers that do not depend on the parent are cached by the service.
    answer(unlinkOf(kUnknown, target));
    service.post(unlinkOf(kUnknown, target));
    service.waitUntilDelivered();
    EXPECT_EQ(service.cachedAnswerCount(), 1u);
}

TEST_F(AuthEventProcessorTest, RefusalsDrainAsAuthEnvelopesOldestFirst) {
    start();
    EXPECT_TRUE(processor().drainBlockedEvents().empty());
    answer(unlinkOf(kUnknown, path("/Library/LaunchDaemons/com.tarvelon.daemon.plist")));
    answer(openOf(kUnknown, path("/Applications/Tarvelon.app/Contents/MacOS/Tarvelon")));
    const auto envelopes = processor().drainBlockedEvents();
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_TRUE(processor().drainBlockedEvents().empty());

    std::string out;
    EventJSONWriter writer(out, DateEncodingStrategy::iso8601, false);
    envelopes[0]->writeJSON(writer);
    EXPECT_EQ(out,
              R"({"@timestamp":"2024-03-05T14:07:09.000Z","type":"start","auth":{"timestamp":"2024-03-05T14:07:09Z",)"
              R"("target_path":")" +
                  path("/Library/LaunchDaemons/com.tarvelon.daemon.plist") +
                  R"(","acting_process":{"euid":501,"ruid":501,"signing_id":"com.example.unknown",)"
                  R"("team_id":"OTHER12345","path":"/usr/local/bin/unknown"},"event_type":"unlink"}})");
    EXPECT_EQ(envelopes[1]->contents.kind(), EventWrapper::ContentKind::auth);
    EXPECT_TRUE(envelopes[1]->labels.empty());
}

TEST_F(AuthEventProcessorTest, AFailedAnswerIsLoggedReportedAndStillRecorded) {
    start();
    service.setRespondResult(es::ES_RESPOND_RESULT_ERR_INTERNAL);
    es::es_event_copyfile_t copy;
    copy.source = file(path("/Applications/Tarvelon.app/Contents/MacOS/Tarvelon"));
    copy.target_dir = file("/tmp");
    copy.target_name = es::es_string_token_t::text("T");
    answer(authMessage(kUnknown, es::ES_EVENT_TYPE_AUTH_COPYFILE, copy));
    const std::string described = "source " + path("/Applications/Tarvelon.app/Contents/MacOS/Tarvelon") + " dest /tmp";
    EXPECT_THAT(logs.messages("auth-event-processor"),
                ::testing::Contains("Unexpected response from es_respond_auth_result: Endpoint Security internal error "
                                    "for message #1"));
    EXPECT_THAT(reports, ElementsAre("es_respond_auth_result returned unexpected error (Endpoint Security internal "
                                     "error) for message #1 of type copyfile involving path " +
                                     described + " | com_tarvelon_sysext/AuthEventProcessor | queue(_:)"));
    EXPECT_EQ(processor().blockedEventCount(), 1u);
}

TEST(IsolatedStore, AppendingBeyondCapacityKeeps901AndTakeAllEmpties) {
    IsolatedStore<int> store(1000);
    for (int i = 0; i < 1000; ++i) store.append(i);
    EXPECT_EQ(store.count(), 1000u);
    store.append(1000);
    const auto all = store.takeAll();
    ASSERT_EQ(all.size(), 901u);
    EXPECT_EQ(all.front(), 100);
    EXPECT_EQ(all.back(), 1000);
    EXPECT_EQ(store.count(), 0u);
    EXPECT_TRUE(store.takeAll().empty());
}

TEST(AuthEventProcessor, ResponseResultTexts) {
    EXPECT_EQ(AuthEventProcessor::responseResultDescription(es::ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT),
              "invalid argument");
    EXPECT_EQ(AuthEventProcessor::responseResultDescription(es::ES_RESPOND_RESULT_ERR_EVENT_TYPE),
              "inappropriate response for event type");
    EXPECT_EQ(AuthEventProcessor::responseResultDescription(es::ES_RESPOND_RESULT_SUCCESS), "success/other");
}

}  // namespace
}  // namespace tarvelon::sysext
