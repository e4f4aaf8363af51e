#include "common/xpc/daemon_to_velmora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/xpc/xpc_test_support.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/server.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace xpc = platform::xpc;
namespace EDR = DaemonToVelmora::EDR;
namespace SIEM = DaemonToVelmora::SIEM;
using fnd::Value;
using test::payload;
using Attempt = EventPayload::UploadAttempt;
using Operation = VelmoraError::Operation;

constexpr const char* kApp = "/Applications/Tarvelon.app";

void writeServiceBundle(const testing::TempRoot& root, const std::string& name, const std::string& identifier) {
    Value info = Value::object();
    info.set("CFBundleIdentifier", Value(identifier));
    info.set("CFBundleExecutable", Value("Velmora"));
    root.writeFile(std::string(kApp) + "/Contents/XPCServices/" + name + "/Contents/Info.plist",
                   fnd::writePropertyList(info));
}

// The uploader's answers, as later uploader code will give them: one attempt per payload.
UploadResults attemptsFor(const std::vector<EventPayload>& payloads) {
    UploadResults results;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        results.emplace(payloads[i],
                        i == 0   ? Attempt::completed()
                        : i == 1 ? Attempt::failedToNotifyPortal("notice failed", fnd::URL::parse("https://portal/n/1"))
                                 : Attempt::failedToUpload("HTTP 403"));
    }
    return results;
}

TEST(DaemonToVelmora, EveryRouteRoundTripsOverTheSocket) {
    testing::TempRoot root;
    testing::LogCapture logs;
    writeServiceBundle(root, "Velmora.xpc", "com.tarvelon.Velmora");

    // The uploader stand-in serves on the service's socket; this test program plays the application.
    xpc::prepareSocketFolder(xpc::machServiceFolder(), 0755);
    xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
    xpc::Server server(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"), xpc::executableRequirement("/proc/self/exe"),
                       0600);
    std::vector<EDR::FetchConfigRequest> fetches;
    server.registerRoute(DaemonToVelmora::edrUploadEventsToServer(), [](const EDR::UploadEventsRequest& request) {
        if (request.payloads.empty()) {
            return EDR::UploadEventsResult::syncFailed(VelmoraError(Operation::sync, "HTTP 500"));
        }
        return EDR::UploadEventsResult::syncCompleted(request.config, attemptsFor(request.payloads));
    });
    server.registerRoute(DaemonToVelmora::edrFetchConfig(), [&](const EDR::FetchConfigRequest& request) {
        fetches.push_back(request);
        return EDR::UploadEventsResult::syncCompleted(test::configuration(), {});
    });
    server.registerRoute(DaemonToVelmora::siemUploadEventsToServer(), [](const SIEM::UploadEventsRequest& request) {
        return SIEM::UploadEventsResult::syncCompleted(attemptsFor(request.payloads));
    });
    server.start();

    const auto client = velmoraService(fnd::Bundle(root(kApp)));
    const std::vector<EventPayload> payloads{payload(1), payload(2), payload(3)};
    const auto reply = client.send(DaemonToVelmora::edrUploadEventsToServer(),
                                   EDR::UploadEventsRequest{payloads, test::configuration()});
    const auto& completed = std::get<EDR::UploadEventsResult::SyncCompleted>(reply.value());
    EXPECT_EQ(completed.configFromServer, test::configuration());
    EXPECT_EQ(completed.uploadResults, attemptsFor(payloads));
    // Each result is found again by the record the daemon handed out.
    ASSERT_EQ(completed.uploadResults.size(), 3u);
    for (const auto& p : payloads) EXPECT_EQ(completed.uploadResults.count(p), 1u);

    const auto failed =
        client.send(DaemonToVelmora::edrUploadEventsToServer(), EDR::UploadEventsRequest{{}, test::configuration()});
    EXPECT_EQ(std::get<EDR::UploadEventsResult::SyncFailed>(failed.value()).error.description(),
              "Portal sync failed: HTTP 500");

    const auto fetched = velmoraService(fnd::Bundle(root(kApp)))
                             .send(DaemonToVelmora::edrFetchConfig(), EDR::FetchConfigRequest{"0", true});
    EXPECT_EQ(std::get<EDR::UploadEventsResult::SyncCompleted>(fetched.value()).configFromServer,
              test::configuration());
    EXPECT_EQ(fetches, std::vector<EDR::FetchConfigRequest>{(EDR::FetchConfigRequest{"0", true})});

    const auto siem = client.send(DaemonToVelmora::siemUploadEventsToServer(),
                                  SIEM::UploadEventsRequest{payloads, test::configuration()});
    EXPECT_EQ(std::get<SIEM::UploadEventsResult::SyncCompleted>(siem.value()).uploadResults, attemptsFor(payloads));
}

TEST(DaemonToVelmora, RouteIdentities) {
    const auto& upload = DaemonToVelmora::edrUploadEventsToServer().descriptor();
    const auto& fetch = DaemonToVelmora::edrFetchConfig().descriptor();
    const auto& siem = DaemonToVelmora::siemUploadEventsToServer().descriptor();
    EXPECT_EQ(upload,
              (xpc::RouteDescriptor{"edr_uploadEventsToServer", "UploadEventsRequest", "UploadEventsResult", true}));
    EXPECT_EQ(fetch, (xpc::RouteDescriptor{"edr_fetchConfig", "FetchConfigRequest", "UploadEventsResult", true}));
    EXPECT_EQ(siem,
              (xpc::RouteDescriptor{"siem_uploadEventsToServer", "UploadEventsRequest", "UploadEventsResult", true}));
}

TEST(DaemonToVelmora, ResultForms) {
    // An absent configuration is left out and reads back absent.
    const auto withoutConfig = EDR::UploadEventsResult::syncCompleted(std::nullopt, {});
    EXPECT_EQ(fnd::encodeJSON(withoutConfig), R"({"syncCompleted":{"uploadResults":[]}})");
    EXPECT_EQ(fnd::decodeJSON<EDR::UploadEventsResult>(R"({"syncCompleted":{"uploadResults":[]}})"), withoutConfig);
    const auto withConfig = EDR::UploadEventsResult::syncCompleted(test::configuration(), attemptsFor({payload(1)}));
    EXPECT_EQ(fnd::decodeJSON<EDR::UploadEventsResult>(fnd::encodeJSON(withConfig)), withConfig);
    EXPECT_EQ(fnd::encodeJSON(SIEM::UploadEventsResult::syncFailed(VelmoraError(Operation::sync, "x"))),
              R"({"syncFailed":{"error":{"operation":"sync","wrappedErrorDescription":"x"}}})");

    // A key that names no case is ignored; otherwise exactly one case key.
    EXPECT_EQ(fnd::decodeJSON<SIEM::UploadEventsResult>(R"({"syncCompleted":{"uploadResults":[]},"later":{}})"),
              SIEM::UploadEventsResult::syncCompleted({}));
    const char* invalid[] = {
        R"({})",
        R"({"syncCompleted":{"uploadResults":[]},"syncFailed":{"error":{"operation":"sync","wrappedErrorDescription":""}}})",
    };
    for (const char* json : invalid) {
        for (const auto& decode : {+[](std::string_view j) { fnd::decodeJSON<EDR::UploadEventsResult>(j); },
                                   +[](std::string_view j) { fnd::decodeJSON<SIEM::UploadEventsResult>(j); }}) {
            SCOPED_TRACE(json);
            EXPECT_THAT([&] { decode(json); },
                        ::testing::Throws<fnd::DecodingError>(::testing::Property(
                            "debugDescription", &fnd::DecodingError::debugDescription, fnd::kInvalidNumberOfKeys)));
        }
    }
    // Required values of each case, for both result types.
    EXPECT_THROW(fnd::decodeJSON<EDR::UploadEventsResult>(R"({"syncCompleted":{}})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<SIEM::UploadEventsResult>(R"({"syncCompleted":{}})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<EDR::UploadEventsResult>(R"({"syncFailed":{}})"), fnd::DecodingError);
    // An odd list cannot pair its last payload.
    const std::string oddList = R"({"syncCompleted":{"uploadResults":[)" + fnd::encodeJSON(payload(1)) + "]}}";
    EXPECT_THROW(fnd::decodeJSON<SIEM::UploadEventsResult>(oddList), fnd::DecodingError);
}

TEST(DaemonToVelmora, RequestsNeedEveryKey) {
    const EDR::FetchConfigRequest fetch{"7", false};
    EXPECT_EQ(fnd::encodeJSON(fetch), R"({"existingConfigVersion":"7","usingLocalLabelRules":false})");
    EXPECT_EQ(
        fnd::decodeJSON<EDR::FetchConfigRequest>(R"({"existingConfigVersion":"7","usingLocalLabelRules":false,"x":1})"),
        fetch);
    EXPECT_THROW(fnd::decodeJSON<EDR::FetchConfigRequest>(R"({"existingConfigVersion":"7"})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<EDR::FetchConfigRequest>(R"({"usingLocalLabelRules":true})"), fnd::DecodingError);

    const SIEM::UploadEventsRequest siem{{payload(4)}, test::configuration()};
    const Value tree = fnd::encodeValue(siem);
    EXPECT_NE(tree.find("edrConfig"), nullptr);
    EXPECT_EQ(fnd::decodeValue<SIEM::UploadEventsRequest>(tree), siem);
    EXPECT_THROW(fnd::decodeJSON<SIEM::UploadEventsRequest>(R"({"payloads":[]})"), fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<EDR::UploadEventsRequest>(R"({"payloads":[],"edrConfig":{}})"), fnd::DecodingError);
}

TEST(DaemonToVelmora, ErrorDescriptionsAndForms) {
    EXPECT_EQ(VelmoraError(Operation::sync, "").description(), "Portal sync failed: ");
    EXPECT_EQ(VelmoraError(Operation::uploadToS3, "HTTP 403").description(), "Event upload failed: HTTP 403");
    const VelmoraError nested(Operation::sync, VelmoraError(Operation::downloadLabelRules, "bad zip").description());
    EXPECT_STREQ(nested.what(), "Portal sync failed: Downloading label rules failed: bad zip");

    for (auto operation : {Operation::sync, Operation::uploadToS3, Operation::downloadLabelRules}) {
        const VelmoraError error(operation, "x");
        EXPECT_EQ(fnd::decodeJSON<VelmoraError>(fnd::encodeJSON(error)), error);
    }
    EXPECT_EQ(fnd::encodeJSON(VelmoraError(Operation::downloadLabelRules, "x")),
              R"({"operation":"downloadLabelRules","wrappedErrorDescription":"x"})");
    EXPECT_THROW(fnd::decodeJSON<VelmoraError>(R"({"operation":"upload","wrappedErrorDescription":"x"})"),
                 fnd::DecodingError);
    EXPECT_THROW(fnd::decodeJSON<VelmoraError>(R"({"operation":"sync"})"), fnd::DecodingError);
}

TEST(DaemonToVelmora, MissingServiceNamesWhatTheBundleHolds) {
    testing::TempRoot root;
    writeServiceBundle(root, "Helper.xpc", "com.tarvelon.Helper");
    writeServiceBundle(root, "Other.xpc", "com.tarvelon.Other");
    EXPECT_THAT([&] { DaemonToVelmora::makeVelmoraClient(fnd::Bundle(root(kApp))); },
                ::testing::ThrowsMessage<DaemonToVelmora::VelmoraServiceMissing>(
                    "XPC service com.tarvelon.Velmora not found in " + root(kApp) +
                    "/Contents/XPCServices. XPC services in the bundle:\ncom.tarvelon.Helper\ncom.tarvelon.Other"));
    // A new client per use, each able to start the service from its executable.
    writeServiceBundle(root, "Velmora.xpc", "com.tarvelon.Velmora");
    const auto client = DaemonToVelmora::makeVelmoraClient(fnd::Bundle(root(kApp)));
    ASSERT_TRUE(client.launcher());
    EXPECT_EQ(client.launcher()->executablePath(),
              root(kApp) + "/Contents/XPCServices/Velmora.xpc/Contents/MacOS/Velmora");
    const auto again = velmoraService(fnd::Bundle(root(kApp)));
    EXPECT_EQ(again.socketPath(), client.socketPath());
    EXPECT_NE(again.launcher(), client.launcher());
}

TEST(DaemonToVelmoraDeathTest, MissingServiceStopsTheProcess) {
    testing::TempRoot root;
    writeServiceBundle(root, "Helper.xpc", "com.tarvelon.Helper");
    EXPECT_DEATH(velmoraService(fnd::Bundle(root(kApp))),
                 "XPC service com.tarvelon.Velmora not found in .*XPC services in the bundle:\ncom.tarvelon.Helper");
}

}  // namespace
}  // namespace tarvelon::common
