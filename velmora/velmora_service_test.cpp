#include "velmora/velmora_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "platform/foundation/json.h"
#include "platform/url_session/url_session.h"
#include "testing/cert_chain.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
namespace EDR = common::DaemonToVelmora::EDR;
using common::EDRConfig;
using common::ErrorClass;
using ::testing::HasSubstr;
using testing::TestPortal;

struct Report {
    ErrorClass errorClass;
    std::string message;
    std::optional<float> sampleRate;
    friend bool operator==(const Report&, const Report&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Report& r) {
        return out << common::rawValue(r.errorClass) << " \"" << r.message << "\" " << r.sampleRate.value_or(-1);
    }
};

class CapturingReporter : public ErrorReporter {
public:
    void report(ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                platform::foundation::SourceLocation) override {
        std::lock_guard lock(mutex_);
        reports_.push_back({errorClass, std::move(message), sampleRate});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;  // guards reports_: handlers may report from several threads
    std::vector<Report> reports_;
};

class VelmoraServiceTest : public ::testing::Test {
protected:
    VelmoraServiceTest() {
        testing::trustChain(chain);
        retrier.setBaseRetryInterval(5);
    }

    VelmoraService service() {
        common::AgentConfig agent;
        agent.agentVersion = "4.5.6";
        agent.apiURLString = portal.apiURL();
        agent.apiKey = "key";
        agent.agentID = 42;
        return VelmoraService(agent, {retrier, labels, reporter, PortalServer::Options{RetryContext{&clock, {}}, {}}});
    }

    SyncResponse response(const std::string& json) const { return fnd::decodeJSON<SyncResponse>(json); }

    testing::TempRoot root;
    testing::LogCapture logs;
    testing::CertChain chain;
    TestPortal portal{chain};
    fnd::ManualContinuousClock clock;
    UploadRetrier retrier{clock};
    LabelRuleProcessor labels{root("/labels"), root("/labels_incoming"), clock};
    CapturingReporter reporter;
};

TEST(VelmoraReports, NetworkClassesFollowTheURLLoadingCode) {
    namespace url = platform::url_session;
    const struct {
        const char* name;
        std::exception_ptr error;
        ErrorClass expected;
    } rows[] = {
        {"secure connection failed", std::make_exception_ptr(url::URLError(-1200, "https://p/")),
         ErrorClass::sslMismatch},
        {"connection lost", std::make_exception_ptr(url::URLError(-1005, "")), ErrorClass::networkDroppedOrTimedOut},
        {"timed out", std::make_exception_ptr(url::URLError(-1001, "")), ErrorClass::networkDroppedOrTimedOut},
        {"cannot connect", std::make_exception_ptr(url::URLError(-1004, "")), ErrorClass::network},
        {"not a URL-loading error", std::make_exception_ptr(std::runtime_error("HTTP 500")), ErrorClass::network},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            std::rethrow_exception(row.error);
        } catch (const std::exception& error) {
            EXPECT_EQ(networkErrorClass(error), row.expected);
        }
    }
}

TEST_F(VelmoraServiceTest, NotifyBugsnagAppendsTheErrorsTextOrKeepsTheMessage) {
    auto velmora = service();
    velmora.notifyBugsnag("Failed to sync with server", nullptr, 0.01f);
    const platform::url_session::URLError timedOut(-1001, "https://portal/api/oxa/sync");
    velmora.notifyBugsnag("Failed to sync with server", &timedOut, 0.01f);
    EXPECT_EQ(reporter.reports(), (std::vector<Report>{{ErrorClass::network, "Failed to sync with server", 0.01f},
                                                       {ErrorClass::networkDroppedOrTimedOut,
                                                        "Failed to sync with server: The request timed out.", 0.01f}}));
}

TEST(VelmoraRulesets, FromLabelConfigsOrTheSingleLabelHash) {
    const struct {
        const char* name;
        const char* reply;
        std::map<std::string, std::string> hashes;
    } rows[] = {
        {"label_configs with and without hashes",
         R"({"time":1,"label_configs":{"a":{"label_hash":"h","label_url":"https://x/a"},"b":{"label_hash":""},"c":{}},
             "label_hash":"ignored"})",
         {{"a", "h"}}},
        {"label_configs without any hash, beside a label_hash",
         R"({"time":1,"label_configs":{"b":{"label_hash":""}},"label_hash":"h"})",
         {}},
        {"label_hash alone, even empty", R"({"time":1,"label_hash":""})", {{"default_rules", ""}}},
        {"label_hash with its URL",
         R"({"time":1,"label_hash":"h","label_url":"https://x/d"})",
         {{"default_rules", "h"}}},
        {"neither", R"({"time":1})", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::map<std::string, std::string> hashes;
        for (const auto& [name, ruleset] : rulesets(fnd::decodeJSON<SyncResponse>(row.reply))) {
            hashes.emplace(name, ruleset.labelConfigHash.value_or("<none>"));
        }
        EXPECT_EQ(hashes, row.hashes);
    }
    const auto single =
        rulesets(fnd::decodeJSON<SyncResponse>(R"({"time":1,"label_hash":"h","label_url":"https://x/d"})"));
    EXPECT_EQ(single.at("default_rules").labelURLString, "https://x/d");
}

TEST_F(VelmoraServiceTest, ProcessDerivesTheConfigurationAndSetsTheRetryIntervalOnlyOnSuccess) {
    auto velmora = service();

    // Without override_config or override_version: the default settings and an empty version.
    const auto plain = velmora.process(response(R"({"time":1})"), std::nullopt);
    EXPECT_EQ(plain.labelError, std::nullopt);
    EXPECT_EQ(plain.config, EDRConfig(std::nullopt, "", {}));

    const auto configured = velmora.process(
        response(R"({"time":1,"override_version":"v2","override_config":{"Config":{"siem_base_retry_interval":9}}})"),
        std::nullopt);
    EXPECT_EQ(configured.config.configVersion, "v2");
    EXPECT_EQ(configured.config.settings.siemBaseRetryInterval, 9u);
    EXPECT_EQ(retrier.baseRetryInterval(), 9);

    // A rule-set name that is not a plain file name fails the label step: the configuration is
    // still derived, the interval stays, and the failure is reported, sampled.
    const auto failed =
        velmora.process(response(R"({"time":1,"override_config":{"Config":{"siem_base_retry_interval":30}},
                     "label_configs":{"../x":{"label_hash":"h","label_url":"https://127.0.0.1/x.zip"}}})"),
                        std::nullopt);
    ASSERT_TRUE(failed.labelError);
    EXPECT_EQ(failed.labelError->operation(), common::VelmoraError::Operation::downloadLabelRules);
    EXPECT_EQ(failed.config.labelHashesByRuleset, (std::map<std::string, std::string>{{"../x", "h"}}));
    EXPECT_EQ(retrier.baseRetryInterval(), 9);
    const std::string text = "The operation couldn’t be completed. (Tarvelon.LabelRuleProcessor.Errors error 1.)";
    EXPECT_EQ(failed.labelError->wrappedErrorDescription(), text);
    EXPECT_EQ(reporter.reports(),
              (std::vector<Report>{{ErrorClass::labelRuleDownload, "Downloading EDR labels failed: " + text, 0.01f}}));
    EXPECT_TRUE(logs.contains("Unable to process label config changes in fetchConfig: " + text));
}

TEST_F(VelmoraServiceTest, UploadRouteReportsFailedPayloadsAndFailedSyncsSampled) {
    common::EventPayloadFileCoordinator store(common::EventPayloadFileCoordinator::LogType::edr,
                                              common::agentDirectory().appendingPathComponent("events", true));
    store.storePayload("{}\n", 1);
    const auto payloads = store.retrievePendingUploads();
    auto velmora = service();

    portal.enqueue(TestPortal::Route::sync, {200, R"({"time":1,"presigned_urls":["ftp://127.0.0.1/a"]})"});
    const auto stored = velmora.uploadEventsToServer({payloads, EDRConfig()});
    ASSERT_TRUE(std::holds_alternative<EDR::UploadEventsResult::SyncCompleted>(stored.value()));

    portal.enqueue(TestPortal::Route::sync, {200, "not json"});
    const auto failed = velmora.uploadEventsToServer({payloads, EDRConfig()});
    ASSERT_TRUE(std::holds_alternative<EDR::UploadEventsResult::SyncFailed>(failed.value()));

    const auto reports = reporter.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].errorClass, ErrorClass::network);
    EXPECT_THAT(reports[0].message, ::testing::StartsWith("Errors uploading 1 EDR payloads to S3: "));
    EXPECT_EQ(reports[1].errorClass, ErrorClass::network);
    EXPECT_THAT(reports[1].message, ::testing::StartsWith("Failed to sync with server: "));
    for (const auto& report : reports) EXPECT_EQ(report.sampleRate, 0.01f);
    EXPECT_TRUE(logs.contains("Received uploadEventsToServer XPC call from daemon with 1 payloads"));
}

}  // namespace
}  // namespace tarvelon::velmora
