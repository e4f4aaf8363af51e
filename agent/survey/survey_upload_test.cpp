#include "agent/survey/survey_upload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/portal/portal_test_support.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/json.h"
#include "testing/test_portal.h"
#include "vlib/context/sleeper.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;

class SurveyUploadTest : public ::testing::Test {
protected:
    SurveyUploadTest() {
        // Where a reset sends the API base URL: a path of the same test portal that knows no route.
        vlib::settings::Settings changed = vlib::settings::Get();
        changed.portalAPIBaseURL = env.portal.url("/default/api/v1");
        vlib::settings::Configure(changed);

        config.UpdateConfig([&](AgentConfigT& settings) {
            settings.APIUrl = env.portal.agentAPIURL();
            settings.HTTPUsername = "42";
            settings.HTTPPassword = "api-key";
        });
        config.RequestSleeper = &sleeper;
        options.blobClientOptions = {[this](vlib::blobstorage::BlobStorageClient& client) {
            vlib::http::ClientOptions http;
            http.dialer.caBundle = env.root.path() + "/trusted.pem";
            client.retryClient.client = vlib::http::Client(http);
            client.retryClient.sleeper = &sleeper;
        }};
    }

    void announce(int status, const std::string& name = "survey-1", std::int64_t surveyTime = 1734430000) {
        env.portal.enqueue(Route::surveyAnnounce,
                           Reply{status, R"({"survey_time":)" + std::to_string(surveyTime) + R"(,"presigned_url":")" +
                                             env.portal.storageURL(name, "sig=signature-secret") + R"("})"});
    }

    testsupport::PortalEnvironment env;
    vlib::context::FakeSleeper sleeper;
    RunningConfigT config;
    SurveyUploadOptions options;
};

TEST_F(SurveyUploadTest, AnnouncesStoresAndConfirmsThenCountsTheSuccess) {
    const std::string document = R"({"agent_config":{"agent_id":42},"osinfo":{}})";
    announce(201, "survey-1", 1734430000);
    config.LastSurveyError = "an earlier failure";
    config.UpdateConfig([](AgentConfigT& settings) { settings.NumFailedHTTPConnections = 3; });

    const auto submitted = submitSerializedSurvey(config, document, options);
    ASSERT_TRUE(submitted) << submitted.error();

    const auto announced = env.portal.journal(Route::surveyAnnounce);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].method, "POST");
    EXPECT_EQ(announced[0].path, "/api/v1/surveys");
    EXPECT_EQ(announced[0].header("Content-Type"), "application/json");
    EXPECT_EQ(announced[0].header("Authorization"), "Basic " + fnd::base64Encode("42:api-key"));
    EXPECT_EQ(announced[0].body, R"({"size":)" + std::to_string(document.size()) + R"(,"md5":")" +
                                     vlib::vlib::Base64MD5HashOfBytes(document) + R"("})");

    const auto stored = env.portal.journal(Route::storage);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].method, "PUT");
    EXPECT_EQ(stored[0].query, "sig=signature-secret");
    EXPECT_EQ(stored[0].header("Content-Type"), "application/json");
    EXPECT_EQ(stored[0].header("Content-MD5"), vlib::vlib::Base64MD5HashOfBytes(document));
    EXPECT_EQ(env.portal.stored("survey-1"), document);

    const auto confirmed = env.portal.journal(Route::surveyConfirm);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].method, "PUT");
    EXPECT_EQ(confirmed[0].path, "/api/v1/surveys/1734430000");
    EXPECT_EQ(confirmed[0].body, R"({"survey_time":1734430000})");
    EXPECT_EQ(confirmed[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(confirmed[0].header("Authorization"), "Basic " + fnd::base64Encode("42:api-key"));

    EXPECT_TRUE(config.LastSurveySubmitted);
    EXPECT_EQ(config.LastSurveyError, "");
    EXPECT_EQ(config.SurveyCounterSubmitted, 1u);
    EXPECT_EQ(config.Config().NumFailedHTTPConnections, 0u);
}

// Each broken step ends the road there, with its own prefix, and leaves the survey unsubmitted.
TEST_F(SurveyUploadTest, EachFailingStepEndsTheUploadWithItsText) {
    const std::string api = env.portal.agentAPIURL();
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string text;
        std::size_t stores;
        std::size_t confirms;
    };
    const std::vector<Case> cases = {
        {"announce answered 200", [&] { announce(200); },
         "failed to create direct survey upload: unable to POST " + api + "/surveys: 200 OK", 0, 0},
        {"storage refuses",
         [&] {
             announce(201);
             env.portal.enqueue(Route::storage, Reply{403, "denied"});
         },
         "failed to direct upload survey size: 2 results: ", 1, 0},
        {"confirmation answered 204",
         [&] {
             announce(201, "survey-1", 77);
             env.portal.enqueue(Route::surveyConfirm, Reply{204});
         },
         "failed to submit direct upload survey results for processing: unable to PUT " + api +
             "/surveys/77: 204 No Content",
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.portal.clearJournal();
        c.script();
        config.LastSurveySubmitted = true;
        auto result = submitSerializedSurvey(config, std::string("{}"), options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text().rfind(c.text, 0), 0u) << result.error().text();
        // The signature of the presigned URL never shows.
        EXPECT_EQ(result.error().text().find("signature-secret"), std::string::npos);
        EXPECT_FALSE(config.LastSurveySubmitted);
        EXPECT_EQ(config.LastSurveyError, result.error().text());
        EXPECT_EQ(env.portal.journal(Route::storage).size(), c.stores);
        EXPECT_EQ(env.portal.journal(Route::surveyConfirm).size(), c.confirms);
    }
}

TEST_F(SurveyUploadTest, AReplyThatDoesNotDecodeFailsWithoutTheBody) {
    env.portal.enqueue(Route::surveyAnnounce, Reply{201, "<html>private portal page</html>"});
    auto result = createDirectSurveyUpload(config, "{}", "md5");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "unable to parse survey upload response: invalid character '<' looking for beginning of value");

    env.portal.enqueue(Route::surveyAnnounce, Reply{201, R"({"survey_time":"soon","presigned_url":"x"})"});
    result = createDirectSurveyUpload(config, "{}", "md5");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text().rfind("unable to parse survey upload response: json: cannot unmarshal string", 0),
              0u)
        << result.error().text();
}

TEST_F(SurveyUploadTest, ARefusalForSizeIsLoggedOnceWithTheLargestSections) {
    auto lines = std::make_shared<vlib::log::fakes::MemoryWriter>();
    vlib::log::SetOutput(lines);
    const std::string document = R"({"b":")" + std::string(898, 'x') + R"(","a":")" + std::string(898, 'y') +
                                 R"(","c":")" + std::string(48, 'z') + R"(","d":1})";
    env.portal.enqueue(Route::surveyAnnounce, Reply{413, "too large"});

    auto result = createDirectSurveyUpload(config, document, "md5");
    vlib::log::SetOutput(vlib::log::StandardError());

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "unable to POST " + env.portal.agentAPIURL() + "/surveys: 413 Request Entity Too Large");
    std::vector<fnd::Value> errors;
    for (const auto& line : lines->writes()) {
        auto entry = fnd::parseJSON(line);
        if (entry.find("level")->asString() == "error") errors.push_back(entry);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("message")->asString(), "survey exceeds maximum size");
    EXPECT_EQ(errors[0].find("category")->asString(), "survey size");
    EXPECT_EQ(errors[0].find("size")->asInteger(), static_cast<std::int64_t>(document.size()));
    EXPECT_EQ(errors[0].find("section_sizes")->asString(), "a (900), b (900), c (50)");
    EXPECT_EQ(errors[0].find("error")->asString(), result.error().text());
}

TEST_F(SurveyUploadTest, TheFifthFailureInARowResetsTheAPIURLOnce) {
    const std::string api = env.portal.agentAPIURL();
    const std::string defaultURL = vlib::settings::Get().portalAPIBaseURL;
    env.portal.setDefault(Route::surveyAnnounce, Reply{500, "down"});
    for (std::uint32_t failure = 1; failure <= 6; ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_FALSE(submitSerializedSurvey(config, std::string("{}"), options));
        EXPECT_EQ(config.Config().NumFailedHTTPConnections, failure);
        EXPECT_EQ(config.Config().APIUrl, failure == 5 ? defaultURL : api);
        // Back to the portal, so that later failures show they reset nothing.
        if (failure == 5) config.UpdateConfig([&](AgentConfigT& settings) { settings.APIUrl = api; });
    }
    EXPECT_EQ(config.SurveyCounterSubmitted, 0u);

    env.portal.setDefault(Route::surveyAnnounce, Reply{201});
    announce(201);
    ASSERT_TRUE(submitSerializedSurvey(config, std::string("{}"), options));
    EXPECT_EQ(config.Config().NumFailedHTTPConnections, 0u);
    EXPECT_EQ(config.SurveyCounterSubmitted, 1u);
}

TEST_F(SurveyUploadTest, AFormattingFailureChangesNothingButTheSubmittedFlag) {
    config.LastSurveySubmitted = true;
    config.LastSurveyError = "kept";
    auto result =
        submitSerializedSurvey(config, gostd::Unexpected(gostd::Error("json: unsupported value: NaN")), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unable to format survey results: json: unsupported value: NaN");
    EXPECT_FALSE(config.LastSurveySubmitted);
    EXPECT_EQ(config.LastSurveyError, "kept");
    EXPECT_EQ(config.Config().NumFailedHTTPConnections, 0u);
    EXPECT_TRUE(env.portal.journal().empty());
}

TEST(SurveySections, LargestThreeByRawSizeThenName) {
    struct Case {
        const char* name;
        std::string document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ties listed by name",
         R"({"c":")" + std::string(48, 'z') + R"(","b":")" + std::string(898, 'x') + R"(","a":")" +
             std::string(898, 'y') + R"("})",
         "a (900), b (900), c (50)"},
        {"two keys", R"({"osinfo":{"a":1},"bios":null})", "osinfo (7), bios (4)"},
        {"raw values keep their inner spacing", R"({ "x" : [1, 2] , "y":{}})", "x (6), y (2)"},
        {"a repeated key keeps its last value", R"({"k":"long value","k":1,"j":"ab"})", "j (4), k (1)"},
        {"only the first three", R"({"a":1,"b":22,"c":333,"d":4444})", "d (4), c (3), b (2)"},
        {"empty object", "{}", ""},
        {"not JSON", "{\"a\":", "Unable to parse survey sections"},
        {"not an object", "[1,2]", "Unable to parse survey sections"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getLargestSections(c.document), c.expected);
    }
}

}  // namespace
}  // namespace tarvelon::agent
