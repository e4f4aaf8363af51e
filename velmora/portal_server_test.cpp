#include "velmora/portal_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/cert_chain.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "velmora/event_uploaders.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
using common::EventPayload;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestPortal;

constexpr const char* kSecret = "sig=SECRET";

class PortalServerTest : public ::testing::Test {
protected:
    PortalServerTest() { testing::trustChain(chain); }

    common::AgentConfig agent(std::string apiURL = {}) const {
        common::AgentConfig config;
        config.agentVersion = "1.2.3";
        config.apiURLString = apiURL.empty() ? portal.apiURL() : apiURL;
        config.apiKey = "key";
        config.agentID = 42;
        return config;
    }
    PortalServer server(std::optional<common::EDRConfig> edrConfig = std::nullopt, std::string apiURL = {},
                        UploadStorageSettings storage = {}) {
        return PortalServer(agent(std::move(apiURL)), std::move(edrConfig), &retrier,
                            {RetryContext{&clock, {}}, storage});
    }
    // Payload files written by the payload store itself.
    std::vector<EventPayload> store(const std::string& folder, int count) {
        common::EventPayloadFileCoordinator coordinator(folder == "events"
                                                            ? common::EventPayloadFileCoordinator::LogType::edr
                                                            : common::EventPayloadFileCoordinator::LogType::siem,
                                                        common::agentDirectory().appendingPathComponent(folder, true));
        for (int i = 0; i < count; ++i) {
            coordinator.storePayload(R"({"event":)" + std::to_string(i) + "}\n" + std::string(1000 + i, 'x'), i + 3);
        }
        return coordinator.retrievePendingUploads();
    }
    // A sync reply with one storage URL per name, each carrying a presigned query.
    void replySync(std::int64_t time, const std::vector<std::string>& names,
                   std::optional<std::string> context = std::nullopt) {
        fnd::Value::Array urls;
        for (const auto& name : names) urls.emplace_back(portal.storageURL(name, kSecret));
        fnd::Value reply = fnd::Value::object();
        reply.set("time", fnd::Value(static_cast<long long>(time)));
        reply.set("presigned_urls", fnd::Value(urls));
        if (context) reply.set("upload_context", fnd::Value(*context));
        portal.enqueue(TestPortal::Route::sync, {200, fnd::writeJSON(reply)});
    }
    std::vector<std::string> paths(TestPortal::Route route) const {
        std::vector<std::string> out;
        for (const auto& request : portal.journal(route)) out.push_back(request.path + "?" + request.query);
        return out;
    }
    void expectNoSecretAnywhere(const common::UploadResults& results) const {
        for (const auto& line : capture.messages()) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
        for (const auto& [payload, attempt] : results) EXPECT_THAT(attempt.description(), Not(HasSubstr("SECRET")));
    }

    testing::TempRoot root;
    testing::LogCapture capture;
    testing::CertChain chain;
    TestPortal portal{chain};
    fnd::ManualContinuousClock clock;
    fnd::ManualContinuousClock retrierClock;
    UploadRetrier retrier{retrierClock};
};

TEST_F(PortalServerTest, EDRPhaseSyncsStoresEachFileAndNotifiesWithConsecutiveIdentifiers) {
    const auto payloads = store("events", 2);
    auto portalServer = server();
    EDREventUploader uploader(portalServer);
    replySync(1000, {"a", "b"});

    const SyncResponse response = portalServer.sync(uploader, payloads);
    const auto results = portalServer.uploadChunks(uploader, payloads, response);

    const auto sync = portal.journal(TestPortal::Route::sync).at(0);
    EXPECT_EQ(sync.method, "POST");
    EXPECT_EQ(sync.path, "/api/oxa/sync");
    EXPECT_EQ(sync.header("Authorization"), "Basic " + fnd::base64Encode("42:key"));
    EXPECT_EQ(sync.header("Content-Type"), "application/json");
    const auto body = fnd::decodeJSON<SyncRequest>(sync.body);
    EXPECT_EQ(body.agentVersion, "1.2.3");
    ASSERT_EQ(body.uploads.size(), 2u);
    EXPECT_EQ(body.uploads[1], (Upload{payloads[1].eventCount, payloads[1].size, payloads[1].signature, true}));

    const auto puts = portal.journal(TestPortal::Route::storage);
    ASSERT_EQ(puts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(puts[i].method, "PUT");
        EXPECT_EQ(puts[i].query, kSecret);
        EXPECT_EQ(puts[i].header("Content-MD5"), payloads[i].signature);
        EXPECT_EQ(puts[i].header("Content-Type"), "application/zstd");
        EXPECT_EQ(puts[i].header("X-Ms-Blob-Type"), std::nullopt);
        EXPECT_EQ(puts[i].header("Authorization"), std::nullopt);
        EXPECT_EQ(puts[i].body, fnd::readFile(payloads[i].url.path()));
    }
    EXPECT_THAT(paths(TestPortal::Route::notice),
                ElementsAre("/api/oxa/events/1000?events=" + std::to_string(payloads[0].eventCount),
                            "/api/oxa/events/1001?events=" + std::to_string(payloads[1].eventCount)));
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).at(0).body, "");
    ASSERT_EQ(results.size(), 2u);
    for (const auto& payload : payloads) EXPECT_EQ(results.at(payload), EventPayload::UploadAttempt::completed());
    EXPECT_TRUE(capture.sink().contains("Done uploading to S3; 2 of 2 chunks were successful"));
    EXPECT_TRUE(capture.sink().contains("Uploading chunk with " + std::to_string(payloads[0].eventCount) +
                                        " events to URL: " + portal.storageURL("a")));
    expectNoSecretAnywhere(results);
}

TEST_F(PortalServerTest, EmptyPayloadListStillSyncs) {
    auto portalServer = server();
    EDREventUploader uploader(portalServer);
    replySync(5, {});
    const auto response = portalServer.sync(uploader, {});
    EXPECT_EQ(response.time, 5);
    EXPECT_THAT(portal.journal(TestPortal::Route::sync).at(0).body, HasSubstr(R"("uploads":[])"));
    EXPECT_TRUE(portalServer.uploadChunks(uploader, {}, response).empty());
}

TEST_F(PortalServerTest, SIEMPhaseSendsTheQuerySyncAndTextNotices) {
    auto payloads = store("siem_events", 2);
    payloads[0].signature = "ab+c/d==";  // the query must encode every Base64 sign
    common::EDRConfig config;
    auto portalServer = server(config);
    SIEMEventUploader uploader(portalServer, config, [] { return fnd::Date::fromUnixTime(1700000000.25); });

    replySync(70, {"s0"}, "ctx-1");
    EXPECT_NO_THROW(portalServer.sync(uploader, payloads));
    const auto sync = portal.journal(TestPortal::Route::sync).at(0);
    EXPECT_EQ(sync.method, "GET");
    EXPECT_EQ(sync.path, "/api/logs/uploads");
    EXPECT_EQ(sync.body, "");
    const std::string size = "uploads%5B%5D%5Bsize%5D=", sig = "uploads%5B%5D%5Bsignature%5D=",
                      type = "uploads%5B%5D%5Blog_type%5D=macos_logs";
    EXPECT_EQ(sync.query, size + std::to_string(payloads[0].size) + "&" + sig + "ab%2Bc%2Fd%3D%3D&" + type + "&" +
                              size + std::to_string(payloads[1].size) + "&" + sig +
                              siemQueryEncode(payloads[1].signature) + "&" + type);

    // One phase with an upload context and one without: the member is there only when it came.
    for (const std::optional<std::string>& context :
         {std::optional<std::string>("ctx-1"), std::optional<std::string>()}) {
        SyncResponse response;
        response.time = 70;
        response.uploadContext = context;
        response.presignedURLStrings = std::vector<std::string>{portal.storageURL("s1", kSecret)};
        const auto results = portalServer.uploadChunks(uploader, {payloads[1]}, response);
        EXPECT_EQ(results.at(payloads[1]), EventPayload::UploadAttempt::completed());
        const auto notice = portal.journal(TestPortal::Route::notice).back();
        EXPECT_EQ(notice.path, "/api/logs/uploads/70");
        EXPECT_EQ(notice.query, "");
        const auto body = fnd::parseJSON(notice.body);
        EXPECT_EQ(body.find("log_type")->asString(), "macos_logs");
        EXPECT_EQ(body.find("log_time")->asString(), "1700000000.25");
        EXPECT_EQ(body.find("upload_context") != nullptr, context.has_value());
        if (context) {
            EXPECT_EQ(body.find("upload_context")->asString(), *context);
        }
        EXPECT_EQ(body.asObject().size(), context ? 3u : 2u);
    }
}

TEST_F(PortalServerTest, PresignedURLCountMismatchUploadsNothing) {
    const auto payloads = store("events", 2);
    auto portalServer = server();
    EDREventUploader uploader(portalServer);
    struct Case {
        std::vector<std::string> urls;
        std::string message;
    };
    for (const Case& c : {Case{{portal.storageURL("a"), portal.storageURL("b"), portal.storageURL("c")},
                               "Requested presigned URLs for 2 payloads but sync response returned 3"},
                          Case{{portal.storageURL("a"), "not a url"},
                               "Requested presigned URLs for 2 payloads but sync response returned 1"}}) {
        SyncResponse response;
        response.presignedURLStrings = c.urls;
        try {
            portalServer.uploadChunks(uploader, payloads, response);
            ADD_FAILURE() << "no mismatch for " << c.message;
        } catch (const PortalServer::Error& e) {
            EXPECT_EQ(e.value(), PortalServer::Errors::presignedURLCountMismatch);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(portal.journal().empty());
}

TEST_F(PortalServerTest, PayloadsThatCannotBeSentFailAloneAndShiftTheNoticeIndexes) {
    auto payloads = store("events", 3);
    const std::string events = common::agentDirectory().appendingPathComponent("events", true).path();
    const std::string outside = root.writeFile("/private/outside.json.zst", "secret bytes");
    ASSERT_EQ(::symlink(outside.c_str(), (events + "/link.json.zst").c_str()), 0);
    ASSERT_EQ(::mkfifo((events + "/fifo.json.zst").c_str(), 0600), 0);
    auto in = [&](const std::string& name) {
        EventPayload payload = payloads[0];
        payload.url = fnd::URL::fileURL(name);
        return payload;
    };
    // Each of these sits between two good payloads in turn.
    const std::vector<EventPayload> bad = {in(outside), in(events + "/link.json.zst"), in(events + "/fifo.json.zst"),
                                           in(events + "/missing.json.zst")};
    auto portalServer = server();
    EDREventUploader uploader(portalServer);
    for (const auto& middle : bad) {
        SyncResponse response;
        response.time = 10;
        response.presignedURLStrings = std::vector<std::string>{
            portal.storageURL("a", kSecret), portal.storageURL("b", kSecret), portal.storageURL("c", kSecret)};
        const auto before = portal.journal().size();
        const auto results = portalServer.uploadChunks(uploader, {payloads[1], middle, payloads[2]}, response);
        ASSERT_TRUE(std::holds_alternative<EventPayload::UploadAttempt::FailedToUpload>(results.at(middle).value()))
            << middle.url.absoluteString();
        EXPECT_EQ(results.at(payloads[1]), EventPayload::UploadAttempt::completed());
        EXPECT_EQ(results.at(payloads[2]), EventPayload::UploadAttempt::completed());
        const auto journal = portal.journal();
        std::vector<std::string> sent;
        for (auto i = before; i < journal.size(); ++i) sent.push_back(journal[i].path);
        EXPECT_THAT(sent, ElementsAre("/storage/a", "/storage/c", "/api/oxa/events/10", "/api/oxa/events/11"));
        expectNoSecretAnywhere(results);
    }
    EXPECT_NE(portal.stored("a"), std::optional<std::string>("secret bytes"));

    // A storage URL that is not http or https fails its payload without a request.
    SyncResponse response;
    response.presignedURLStrings = std::vector<std::string>{"ftp://127.0.0.1/x?" + std::string(kSecret)};
    const auto before = portal.journal().size();
    const auto results = portalServer.uploadChunks(uploader, {payloads[0]}, response);
    EXPECT_TRUE(std::holds_alternative<EventPayload::UploadAttempt::FailedToUpload>(results.at(payloads[0]).value()));
    EXPECT_EQ(portal.journal().size(), before);
    expectNoSecretAnywhere(results);
}

TEST_F(PortalServerTest, FailedNoticeIsRecordedWithItsURLAndResentOnceByTheRetrier) {
    const auto payloads = store("events", 1);
    retrier.start();
    for (int i = 0; i < 6; ++i) portal.enqueue(TestPortal::Route::notice, {500, "down"});
    auto portalServer = server();
    EDREventUploader uploader(portalServer);
    SyncResponse response;
    response.time = 3;
    response.presignedURLStrings = std::vector<std::string>{portal.storageURL("a", kSecret)};

    const auto results = portalServer.uploadChunks(uploader, payloads, response);
    const std::string url = portal.apiURL() + "oxa/events/3?events=" + std::to_string(payloads[0].eventCount);
    const auto& failed = std::get<EventPayload::UploadAttempt::FailedToNotifyPortal>(results.at(payloads[0]).value());
    EXPECT_EQ(failed.notifyURL, fnd::URL::parse(url));
    EXPECT_THAT(failed.errorMessage, HasSubstr("failed with error 500: down"));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{60, 120, 240, 480, 960}));

    ASSERT_TRUE(retrierClock.waitForSleeps(2));  // the wait before the resend and the one after it
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).size(), 7u);
    EXPECT_TRUE(capture.sink().contains("Retry of notify upload was successful!"));
}

TEST_F(PortalServerTest, NoticeThatCannotBeBuiltFailsWithoutURLAndIsNotQueued) {
    const auto payloads = store("events", 2);
    auto portalServer = server();  // the retrier is not started: a queued notice would log that
    EDREventUploader uploader(portalServer);
    SyncResponse response;
    response.time = std::numeric_limits<std::int64_t>::max();
    response.presignedURLStrings =
        std::vector<std::string>{portal.storageURL("a", kSecret), portal.storageURL("b", kSecret)};
    const auto results = portalServer.uploadChunks(uploader, payloads, response);
    EXPECT_EQ(results.at(payloads[0]), EventPayload::UploadAttempt::completed());
    const auto& failed = std::get<EventPayload::UploadAttempt::FailedToNotifyPortal>(results.at(payloads[1]).value());
    EXPECT_EQ(failed.notifyURL, std::nullopt);
    EXPECT_THAT(failed.errorMessage, HasSubstr("does not fit"));
    EXPECT_FALSE(capture.sink().contains("Received a retry request, but UploadRetrier is not running"));
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).size(), 1u);
}

TEST_F(PortalServerTest, APIRequestsJoinPathsOnceAndCarryTheAgentsCredentials) {
    for (const std::string base :
         {"https://h.example:8/api", "https://h.example:8/api/", "https://h.example:8/api//"}) {
        for (const std::string path : {"oxa/sync", "/oxa/sync"}) {
            const auto request = server({}, base).apiURLRequest(path, "POST", {{"a%5B", "1"}, {"b", "2"}}, "{}");
            EXPECT_EQ(request.url, "https://h.example:8/api/oxa/sync?a%5B=1&b=2") << base << " + " << path;
            EXPECT_EQ(std::get<std::string>(request.body), "{}");
            EXPECT_EQ(request.timeout, std::chrono::seconds(60));
        }
    }
    EXPECT_EQ(server({}, "https://h.example").apiURLRequest("oxa/sync", "POST", {}, {}).url,
              "https://h.example/oxa/sync");

    auto record = agent();
    record.apiKey = "";
    PortalServer keyless(record, {}, nullptr, {RetryContext{&clock, {}}, UploadStorageSettings{}});
    const auto get = keyless.apiURLRequest("logs/uploads", "GET", {}, "ignored");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(get.body));
    EXPECT_THAT(get.headers, ::testing::Contains(std::pair<std::string, std::string>(
                                 "Authorization", "Basic " + fnd::base64Encode("42:"))));
    EXPECT_EQ(capture.messages("edr-server"),
              std::vector<std::string>{"apiURLRequest received HTTP body for a GET request, ignoring"});

    // An enrolment record whose URL does not parse fails the sync before anything is sent.
    auto broken = server({}, "not a url");
    EDREventUploader uploader(broken);
    EXPECT_THROW(broken.sync(uploader, {}), PortalServer::Error);
    EXPECT_TRUE(portal.journal().empty());
}

TEST_F(PortalServerTest, StorageRequestsGetTheBlobTypeAndContentTypeByRule) {
    EventPayload payload{fnd::URL::fileURL("/p.json.zst"), 1, 1, "c2ln", true, {}};
    struct Case {
        std::string url;
        UploadStorageSettings storage;
        bool compressed;
        bool blob;
        std::string type;
    };
    const UploadStorageSettings ingest{"", "ingest.example"};
    const UploadStorageSettings none{"", ""};
    for (const Case& c : {
             Case{"https://acct.blob.core.windows.net/c/x?sig=1", {}, true, true, "application/zstd"},
             Case{"https://s3.example/x?next=.blob.core.windows.net", {}, false, true, "application/json"},
             Case{"https://s3.example/x", {}, true, false, "application/zstd"},
             Case{"https://ingest.example/x", ingest, true, true, "application/zstd"},
             Case{"https://acct.blob.core.windows.net/x", ingest, true, false, "application/zstd"},
             Case{"https://acct.blob.core.windows.net/x", none, true, false, "application/zstd"},
         }) {
        payload.isCompressed = c.compressed;
        const auto request = server({}, {}, c.storage).storeUploadRequest(*fnd::URL::parse(c.url), payload);
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.url, c.url);
        std::map<std::string, std::string> headers(request.headers.begin(), request.headers.end());
        EXPECT_EQ(headers.count("X-Ms-Blob-Type"), c.blob ? 1u : 0u) << c.url;
        EXPECT_EQ(headers["Content-Type"], c.type);
        EXPECT_EQ(headers["Content-MD5"], "c2ln");
        EXPECT_EQ(headers.count("Authorization"), 0u);
    }
}

TEST_F(PortalServerTest, StorageSettingsComeOnlyFromARootOwnedFileOnlyItsOwnerWrites) {
    EXPECT_EQ(UploadStorageSettings::read(), UploadStorageSettings{});
    const std::string path = UploadStorageSettings::fileURL().path();
    root.writeFile("/Library/Application Support/Tarvelon/UploadStorage.plist",
                   R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>IngestHost</key><string>ingest.example</string></dict></plist>)");
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(UploadStorageSettings::read(), (UploadStorageSettings{".blob.core.windows.net", "ingest.example"}));
    ::chmod(path.c_str(), 0666);
    EXPECT_EQ(UploadStorageSettings::read(), UploadStorageSettings{});
}

TEST_F(PortalServerTest, SyncBodyNarrowsRuleSetsToArchivesOnDiskUnlessRulesAreLocal) {
    common::EDRConfig config;
    config.labelHashesByRuleset = {{"default_rules", "h1"}, {"other", "h2"}};
    root.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/labels/default_rules.zip", "zip");
    EXPECT_EQ(server(config).makeSyncBody({}).labelConfigHashesByName,
              (std::map<std::string, std::string>{{"default_rules", "h1"}}));
    config.localLabelRules = common::LabelRuleStore{};
    EXPECT_EQ(server(config).makeSyncBody({}).labelConfigHashesByName, config.labelHashesByRuleset);
    EXPECT_FALSE(server().makeSyncBody({}).currentConfigVersion.has_value());
}

TEST(EventUploadersTest, TextsAndIntervals) {
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
             {1700000000.0, "1700000000.0"}, {1700000000.25, "1700000000.25"}, {0.1, "0.1"}}) {
        EXPECT_EQ(logTimeText(value), text);
    }
    EXPECT_EQ(siemQueryEncode("aZ09-._~!$&'()*,;:@?+/= []é"), "aZ09-._~!$&'()*,;:@?%2B%2F%3D%20%5B%5D%C3%A9");
    EXPECT_EQ(noticeIdentifier(-5, 7), "2");
    EXPECT_THROW(noticeIdentifier(std::numeric_limits<std::int64_t>::max(), 1), std::overflow_error);

    testing::TempRoot root;
    common::EDRConfig config;
    PortalServer portalServer(common::AgentConfig{}, config, nullptr, {RetryContext{}, UploadStorageSettings{}});
    EXPECT_EQ(EDREventUploader(portalServer).retryInterval(), 60);
    EXPECT_EQ(SIEMEventUploader(portalServer, config).retryInterval(), 5);
    config.settings.siemBaseRetryInterval = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(SIEMEventUploader(portalServer, config).retryInterval(), std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tarvelon::velmora
