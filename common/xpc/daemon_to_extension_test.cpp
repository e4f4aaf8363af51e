#include "common/xpc/daemon_to_extension.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "common/xpc/xpc_test_support.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
using fnd::Value;
using test::payload;
using Attempt = EventPayload::UploadAttempt;

constexpr const char* kApp = "/Applications/Tarvelon.app";
constexpr const char* kExtensions = "/Applications/Tarvelon.app/Contents/Library/SystemExtensions";
constexpr const char* kServiceName = "TEAMA12345.com.tarvelon.sysext.xpc";

void writeExtension(const testing::TempRoot& root, const std::string& name, std::optional<std::string> service) {
    Value info = Value::object();
    info.set("CFBundleIdentifier", Value("com.tarvelon.sysext"));
    if (service) {
        Value network = Value::object();
        network.set("NEMachServiceName", Value(*service));
        info.set("NetworkExtension", network);
    }
    root.writeFile(std::string(kExtensions) + "/" + name + "/Contents/Info.plist", fnd::writePropertyList(info));
}

using testing::ThrowsXPCError;

// What the extension's handlers received, and what they answer.
struct ExtensionStandIn {
    std::mutex mutex;  // guards every field below: handlers run on the server's threads
    std::vector<std::optional<EDRConfig>> configs;
    std::vector<fnd::URL> dumpTargets;
    std::vector<TamperProtectionUserStatus> userStatuses;
    std::vector<bool> updateFlags;
    int isolationChanges = 0;
    std::vector<RetrieveEventPayloadsRequest> retrieveRequests;
    std::vector<SyncResult> syncResults;
    UpdateConfigResult updateReply = UpdateConfigResult::success();
    EventDumpResult dumpReply = EventDumpResult::success();
    bool filterRunning = true;
    std::vector<EventPayload> pending{payload(1), payload(2), payload(3)};

    void registerOn(xpc::Server& server) {
        using namespace DaemonToExtension;
        server.registerRoute(checkFullDiskAccess(), [] { return true; });
        server.registerRoute(checkTamperProtection(), [] { return false; });
        server.registerRoute(updateConfig(), [this](const std::optional<EDRConfig>& config) {
            std::lock_guard lock(mutex);
            configs.push_back(config);
            return updateReply;
        });
        server.registerRoute(dumpEvents(), [this](const fnd::URL& url) {
            std::lock_guard lock(mutex);
            dumpTargets.push_back(url);
            // As the extension does: it never writes over a file.
            if (fnd::fileExists(url.path())) return EventDumpResult::failed(EventDumpError::fileAlreadyExists);
            return dumpReply;
        });
        server.registerRoute(setTamperProtectionUserStatus(), [this](const TamperProtectionUserStatus& status) {
            std::lock_guard lock(mutex);
            userStatuses.push_back(status);
        });
        server.registerRoute(getTamperProtectionStatus(), [] {
            return TamperProtectionStatus{TamperProtectionUserStatus::disabled, true};
        });
        server.registerRoute(setExtensionUpdateInProgress(), [this](const bool& flag) {
            std::lock_guard lock(mutex);
            updateFlags.push_back(flag);
        });
        server.registerRoute(hostIsolationCommandChanged(), [this] {
            if (!filterRunning) throw std::runtime_error("No content filter is running");
            std::lock_guard lock(mutex);
            ++isolationChanges;
        });
        server.registerAsyncRoute(retrieveEventPayloads(), [this](const RetrieveEventPayloadsRequest& request,
                                                                  xpc::Completion<std::vector<EventPayload>> reply) {
            std::lock_guard lock(mutex);
            retrieveRequests.push_back(request);
            reply(pending);
        });
        server.registerRoute(recordSyncResult(), [this](const SyncResult& result) {
            std::lock_guard lock(mutex);
            syncResults.push_back(result);
        });
    }
};

class DaemonToExtensionTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::signThisProgram("TEAMA12345");
        writeExtension(root, "com.tarvelon.sysext.systemextension", kServiceName);
        server = DaemonToExtension::makeServer(
            fnd::Bundle(std::string(root(kExtensions)) + "/com.tarvelon.sysext.systemextension"), identities);
        extension.registerOn(*server);
        server->start();
    }

    ExtensionConnection daemon() const {
        return ExtensionConnection::forApplication(fnd::Bundle(root(kApp)), identities);
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    platform::security::SystemCodeIdentityProvider identities;
    ExtensionStandIn extension;
    std::unique_ptr<xpc::Server> server;
};

TEST_F(DaemonToExtensionTest, EveryRouteRoundTripsOverTheSocket) {
    const auto connection = daemon();
    EXPECT_EQ(connection.client().socketPath(), root("/var/run/tarvelon/xpc/") + kServiceName);
    struct stat st;
    ASSERT_EQ(::stat(connection.client().socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // only root (the daemon) reaches the extension
    EXPECT_TRUE(connection.checkFullDiskAccess());
    EXPECT_FALSE(connection.checkTamperProtection());

    connection.updateConfig(test::configuration());
    connection.updateConfig(std::nullopt);
    const auto target = fnd::URL::fileURL("/tmp/dump of events.json");
    connection.dumpEvents(target);
    connection.setTamperProtectionUserStatus(TamperProtectionUserStatus::disabled);
    EXPECT_EQ(connection.getTamperProtectionStatus(),
              (TamperProtectionStatus{TamperProtectionUserStatus::disabled, true}));
    connection.setExtensionUpdateInProgress(true);
    connection.setExtensionUpdateInProgress(false);
    connection.hostIsolationCommandChanged();

    const RetrieveEventPayloadsRequest request{test::configuration(), SIEMMetrics{1, 2, 3, 4, 5, 6, INT64_MAX}};
    const auto payloads = connection.retrieveEventPayloads(request);
    EXPECT_EQ(payloads, extension.pending);

    // The records that come back are equal to those handed out: keyed lookups still find them.
    const SyncResult result{true, payloads,
                            UploadResults{{payloads[0], Attempt::completed()},
                                          {payloads[1], Attempt::failedToNotifyPortal(
                                                            "timeout", fnd::URL::parse("https://portal/n?a=1&b=2"))},
                                          {payloads[2], Attempt::failedToUpload("HTTP 403")}}};
    connection.recordSyncResult(result);

    std::lock_guard lock(extension.mutex);
    EXPECT_EQ(extension.configs, (std::vector<std::optional<EDRConfig>>{test::configuration(), std::nullopt}));
    EXPECT_EQ(extension.dumpTargets, std::vector<fnd::URL>{target});
    EXPECT_EQ(extension.userStatuses, std::vector<TamperProtectionUserStatus>{TamperProtectionUserStatus::disabled});
    EXPECT_EQ(extension.updateFlags, (std::vector<bool>{true, false}));
    EXPECT_EQ(extension.isolationChanges, 1);
    EXPECT_EQ(extension.retrieveRequests, std::vector<RetrieveEventPayloadsRequest>{request});
    ASSERT_EQ(extension.syncResults.size(), 1u);
    EXPECT_EQ(extension.syncResults[0], result);
    EXPECT_EQ(extension.syncResults[0].uploads->at(extension.pending[2]), Attempt::failedToUpload("HTTP 403"));
}

TEST_F(DaemonToExtensionTest, FailureRepliesAreThrownAsTheirErrorsNotAsTransportFailures) {
    const auto connection = daemon();
    extension.updateReply = UpdateConfigResult::failed(UpdateConfigError::needsFullDiskAccess);
    EXPECT_THAT([&] { connection.updateConfig(test::configuration()); },
                testing::ThrowsErrorCase(UpdateConfigError::needsFullDiskAccess, "needsFullDiskAccess"));
    root.writeFile("/dump.json", "kept");
    EXPECT_THAT([&] { connection.dumpEvents(fnd::URL::fileURL(root("/dump.json"))); },
                testing::ThrowsErrorCase(EventDumpError::fileAlreadyExists));
    EXPECT_EQ(fnd::readFile(root("/dump.json")), "kept");
    extension.dumpReply = EventDumpResult::failed(EventDumpError::monitoringNotActive);
    EXPECT_THAT([&] { connection.dumpEvents(fnd::URL::fileURL(root("/new.json"))); },
                testing::ThrowsErrorCase(EventDumpError::monitoringNotActive));

    // A failing handler fails the call itself.
    extension.filterRunning = false;
    EXPECT_THAT([&] { connection.hostIsolationCommandChanged(); }, ThrowsXPCError(xpc::XPCErrorKind::handlerError));

    // Once the extension is gone, the same calls fail as unreachable, never as a domain failure.
    server->stop();
    EXPECT_THAT([&] { connection.updateConfig(test::configuration()); },
                ThrowsXPCError(xpc::XPCErrorKind::connectionInvalid));
    EXPECT_THAT(
        [&] {
            connection.retrieveEventPayloads({test::configuration(), std::nullopt});
        },
        ThrowsXPCError(xpc::XPCErrorKind::connectionInvalid));
}

TEST_F(DaemonToExtensionTest, BothEndsRequireTheirOwnTeam) {
    // A daemon that requires another team refuses this extension...
    const ExtensionConnection otherTeam(
        xpc::Client::forMachService(kServiceName, xpc::teamRequirement("TEAMB12345", identities)));
    EXPECT_THAT([&] { otherTeam.checkFullDiskAccess(); }, ThrowsXPCError(xpc::XPCErrorKind::peerRejected));

    // ...and a server that requires another team refuses this daemon.
    auto otherServer = xpc::Server::forMachService("TEAMB12345.other", xpc::teamRequirement("TEAMB12345", identities));
    otherServer->registerRoute(DaemonToExtension::checkFullDiskAccess(), [] { return true; });
    otherServer->start();
    const ExtensionConnection toOther(
        xpc::Client::forMachService("TEAMB12345.other", xpc::sameTeamRequirement(identities)));
    EXPECT_THAT([&] { toOther.checkFullDiskAccess(); }, ThrowsXPCError(xpc::XPCErrorKind::peerRejected));

    // Without a team identifier this process can neither call nor serve.
    test::signThisProgram(std::nullopt);
    EXPECT_THAT([&] { daemon(); }, ThrowsXPCError(xpc::XPCErrorKind::requirementUnavailable));
    EXPECT_THAT(
        [&] {
            DaemonToExtension::makeServer(
                fnd::Bundle(std::string(root(kExtensions)) + "/com.tarvelon.sysext.systemextension"), identities);
        },
        ThrowsXPCError(xpc::XPCErrorKind::requirementUnavailable));
    // And the running extension now refuses this daemon without a team.
    const ExtensionConnection admitAnything(
        xpc::Client::forMachService(kServiceName, xpc::executableRequirement("/proc/self/exe")));
    EXPECT_THAT([&] { admitAnything.checkFullDiskAccess(); }, ThrowsXPCError(xpc::XPCErrorKind::peerRejected));
}

TEST_F(DaemonToExtensionTest, ServiceNameComesFromTheFirstExtensionBundle) {
    writeExtension(root, "a.systemextension", "TEAMA12345.first");
    writeExtension(root, "z.systemextension", "TEAMA12345.last");
    root.makeDirectory(std::string(kExtensions) + "/.hidden");
    const auto bundle = DaemonToExtension::extensionBundle(fnd::Bundle(root(kApp)));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), std::string(root(kExtensions)) + "/a.systemextension");
    EXPECT_EQ(daemon().client().socketPath(), root("/var/run/tarvelon/xpc/TEAMA12345.first"));
    // The bundle is read again once its Info.plist changes, even to the same size.
    writeExtension(root, "a.systemextension", "TEAMA12345.fixed");
    EXPECT_EQ(daemon().client().socketPath(), root("/var/run/tarvelon/xpc/TEAMA12345.fixed"));

    // A first bundle without the key leaves the daemon without an extension to reach.
    writeExtension(root, "0.systemextension", std::nullopt);
    EXPECT_THAT([&] { daemon(); }, ThrowsXPCError(xpc::XPCErrorKind::connectionInvalid));
    EXPECT_THROW(
        DaemonToExtension::makeServer(fnd::Bundle(std::string(root(kExtensions)) + "/0.systemextension"), identities),
        std::runtime_error);
    EXPECT_FALSE(DaemonToExtension::extensionBundle(fnd::Bundle(root("/Applications/Other.app"))));
    EXPECT_THAT([&] { ExtensionConnection::forApplication(fnd::Bundle(root("/nowhere")), identities); },
                ThrowsXPCError(xpc::XPCErrorKind::connectionInvalid));
    // A service name that would leave the socket folder is no service.
    writeExtension(root, "0.systemextension", "../../../../daemon.sock");
    EXPECT_THAT([&] { daemon(); }, ThrowsXPCError(xpc::XPCErrorKind::connectionInvalid));
    // Without the folder there is no extension bundle.
    std::filesystem::remove_all(root(kExtensions));
    EXPECT_FALSE(DaemonToExtension::extensionBundle(fnd::Bundle(root(kApp))));
}

TEST(DaemonToExtensionMessages, SyncResultForms) {
    const EventPayload p1 = payload(1);
    const EventPayload p2 = payload(2);

    const SyncResult failed{false, {p1, p2}, std::nullopt};
    const Value failedTree = fnd::encodeValue(failed);
    EXPECT_EQ(failedTree.find("uploads"), nullptr);
    EXPECT_EQ(fnd::decodeValue<SyncResult>(failedTree).uploads, std::nullopt);

    const SyncResult empty{true, {}, UploadResults{}};
    EXPECT_EQ(fnd::encodeJSON(empty), R"({"syncSucceeded":true,"payloads":[],"uploads":[]})");
    EXPECT_EQ(fnd::decodeJSON<SyncResult>(fnd::encodeJSON(empty)).uploads, UploadResults{});

    const SyncResult one{true, {p1}, UploadResults{{p1, Attempt::completed()}}};
    const std::string p1JSON = fnd::encodeJSON(p1);
    EXPECT_EQ(fnd::encodeJSON(one), R"({"syncSucceeded":true,"payloads":[)" + p1JSON + R"(],"uploads":[)" + p1JSON +
                                        R"(,{"completed":{}}]})");

    const SyncResult two{
        true, {p1, p2}, UploadResults{{p1, Attempt::completed()}, {p2, Attempt::failedToUpload("HTTP 500")}}};
    const Value twoTree = fnd::encodeValue(two);
    const auto& uploads = twoTree.find("uploads")->asArray();
    ASSERT_EQ(uploads.size(), 4u);
    for (std::size_t i = 0; i < 4; i += 2) {
        const auto key = fnd::decodeValue<EventPayload>(uploads[i]);
        EXPECT_EQ(fnd::decodeValue<Attempt>(uploads[i + 1]), two.uploads->at(key));
    }
    EXPECT_EQ(fnd::decodeJSON<SyncResult>(fnd::encodeJSON(two)), two);

    // An odd list cannot pair its last key.
    Value odd = twoTree;
    for (auto& [key, value] : odd.asObject()) {
        if (key == "uploads") value.asArray().pop_back();
    }
    EXPECT_THROW(fnd::decodeValue<SyncResult>(odd), fnd::DecodingError);
    // Required keys.
    EXPECT_THROW(fnd::decodeJSON<SyncResult>(R"({"payloads":[]})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<SyncResult>(R"({"syncSucceeded":true})"), fnd::DecodingError);
}

TEST(DaemonToExtensionMessages, RetrieveRequestForms) {
    const RetrieveEventPayloadsRequest without{test::configuration(), std::nullopt};
    const Value tree = fnd::encodeValue(without);
    EXPECT_EQ(tree.find("logMetrics"), nullptr);
    EXPECT_EQ(*tree.find("config"), fnd::encodeValue(test::configuration()));
    const RetrieveEventPayloadsRequest with{test::configuration(), SIEMMetrics{1, 2, 3, 4, 5, 6, 7}};
    EXPECT_EQ(*fnd::encodeValue(with).find("logMetrics"), fnd::encodeValue(SIEMMetrics{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(fnd::decodeJSON<RetrieveEventPayloadsRequest>(fnd::encodeJSON(with)), with);
    EXPECT_THROW(fnd::decodeJSON<RetrieveEventPayloadsRequest>(R"({"logMetrics":null})"), fnd::DecodingError);
}

TEST(DaemonToExtensionMessages, ResultAndErrorForms) {
    EXPECT_EQ(fnd::encodeJSON(UpdateConfigResult::success()), R"({"success":{}})");
    EXPECT_EQ(fnd::encodeJSON(UpdateConfigResult::failed(UpdateConfigError::needsEntitlement)),
              R"({"failure":{"error":{"needsEntitlement":{}}}})");
    EXPECT_EQ(fnd::encodeJSON(EventDumpResult::failed(EventDumpError::monitoringNotActive)),
              R"({"failure":{"error":{"monitoringNotActive":{}}}})");
    EXPECT_EQ(fnd::encodeJSON(UpdateConfigError::unknown), R"({"unknown":{}})");

    struct Case {
        const char* json;
        std::optional<UpdateConfigResult> expected;  // none: fails
        fnd::DecodingError::Kind kind = fnd::DecodingError::Kind::typeMismatch;
    };
    const Case cases[] = {
        {R"({"success":{}})", UpdateConfigResult::success()},
        {R"({"failure":{"error":{"needsEntitlement":{}}}})",
         UpdateConfigResult::failed(UpdateConfigError::needsEntitlement)},
        {R"({"success":{},"other":1})", UpdateConfigResult::success()},
        {R"({})", std::nullopt},
        {R"({"success":{},"failure":{"error":{"unknown":{}}}})", std::nullopt},
        {R"({"failure":{}})", std::nullopt, fnd::DecodingError::Kind::keyNotFound},
        {R"({"failure":{"error":{"NeedsEntitlement":{}}}})", std::nullopt},
        {R"({"failure":{"error":{"unknown":{},"internalError":{}}}})", std::nullopt},
        {R"({"success":[]})", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(fnd::decodeJSON<UpdateConfigResult>(c.json), *c.expected) << c.json;
            continue;
        }
        SCOPED_TRACE(c.json);
        const bool countsKeys =
            c.kind == fnd::DecodingError::Kind::typeMismatch && std::string(c.json).find("[]") == std::string::npos;
        const ::testing::Matcher<const std::string&> description =
            countsKeys ? ::testing::Matcher<const std::string&>(std::string(fnd::kInvalidNumberOfKeys)) : ::testing::_;
        EXPECT_THAT([&] { fnd::decodeJSON<UpdateConfigResult>(c.json); },
                    testing::ThrowsDecodingError(c.kind, description));
    }

    // Every case reads back as itself.
    for (int i = 0; i <= static_cast<int>(UpdateConfigError::unknown); ++i) {
        const auto error = static_cast<UpdateConfigError>(i);
        EXPECT_EQ(fnd::decodeJSON<UpdateConfigError>(fnd::encodeJSON(error)), error);
    }
    for (auto error : {EventDumpError::monitoringNotActive, EventDumpError::fileAlreadyExists,
                       EventDumpError::unableToWriteEvents}) {
        EXPECT_EQ(fnd::decodeJSON<EventDumpResult>(fnd::encodeJSON(EventDumpResult::failed(error))),
                  EventDumpResult::failed(error));
    }
}

TEST(DaemonToExtensionMessages, RouteIdentities) {
    using namespace DaemonToExtension;
    struct Case {
        const xpc::RouteDescriptor& route;
        const char* name;
        std::optional<std::string> message;
        std::optional<std::string> reply;
    };
    const Case cases[] = {
        {checkFullDiskAccess().descriptor(), "checkFullDiskAccess", std::nullopt, "Bool"},
        {checkTamperProtection().descriptor(), "checkTamperProtection", std::nullopt, "Bool"},
        {updateConfig().descriptor(), "updateConfig", "Optional<EDRConfig>", "UpdateConfigResult"},
        {dumpEvents().descriptor(), "dumpEvents", "URL", "EventDumpResult"},
        {setTamperProtectionUserStatus().descriptor(), "setTamperProtectionUserStatus", "TamperProtectionUserStatus",
         std::nullopt},
        {getTamperProtectionStatus().descriptor(), "getTamperProtectionStatus", std::nullopt, "TamperProtectionStatus"},
        {setExtensionUpdateInProgress().descriptor(), "setExtensionUpdateInProgress", "Bool", std::nullopt},
        {hostIsolationCommandChanged().descriptor(), "hostIsolationCommandChanged", std::nullopt, std::nullopt},
        {retrieveEventPayloads().descriptor(), "retrieveEventPayloads", "RetrieveEventPayloadsRequest",
         "Array<EventPayload>"},
        {recordSyncResult().descriptor(), "recordSyncResult", "SyncResult", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.route.name, c.name);
        EXPECT_EQ(c.route.messageType, c.message) << c.name;
        EXPECT_EQ(c.route.replyType, c.reply) << c.name;
        EXPECT_EQ(c.route.expectsReply, c.reply.has_value()) << c.name;
    }
}

}  // namespace
}  // namespace tarvelon::common
