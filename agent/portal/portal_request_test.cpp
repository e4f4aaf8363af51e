#include "agent/portal/portal_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/disable/disable.h"
#include "agent/portal/endpoints.h"
#include "agent/portal/portal_test_support.h"
#include "platform/foundation/base64.h"
#include "testing/test_portal.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::agent {
namespace {

using Route = testing::TestPortal::Route;
using Reply = testing::TestPortal::Reply;
using std::chrono::seconds;

// One request of each method against one route, through a common signature.
struct MethodCase {
    const char* method;
    Route route;
    std::function<std::string(const std::string& api)> url;
    seconds pause;
    std::function<gostd::Result<std::string>(PortalRequest base)> send;
};

std::vector<MethodCase> methods() {
    return {
        {"GET", Route::uninstallTasks, [](const std::string& api) { return endpoints::UninstallTasks(api); },
         seconds(30),
         [](PortalRequest base) {
             GetRequestT request{base};
             return request.GetRequest();
         }},
        {"POST", Route::ping, [](const std::string& api) { return endpoints::Ping(api); }, seconds(30),
         [](PortalRequest base) {
             PostRequestT request{base};
             request.Operation = "ping";
             return request.PostRequest("{}", true);
         }},
        {"PUT", Route::taskResult, [](const std::string& api) { return endpoints::TaskResult(api, 9); }, seconds(30),
         [](PortalRequest base) {
             PutRequestT request{base};
             request.UseBasicAuth = true;
             return request.PutRequest("{}", true, std::nullopt);
         }},
        {"DELETE", Route::deleteAgent, [](const std::string& api) { return endpoints::Agent(api, 5); }, seconds(2),
         [](PortalRequest base) {
             DeleteRequestT request{base};
             return request.DeleteRequest("");
         }},
    };
}

class PortalRequestTest : public ::testing::Test {
protected:
    PortalRequest base(const std::string& url) {
        PortalRequest request;
        request.URL = url;
        request.HTTPUser = "42";
        request.HTTPPassword = "secret-key";
        request.Sleeper = &sleeper_;
        return request;
    }

    testsupport::PortalEnvironment env_;
    vlib::context::FakeSleeper sleeper_;
};

TEST_F(PortalRequestTest, PlainHttpRefusedForEveryMethodWithNothingSent) {
    testing::TestPortal plain;
    for (const auto& c : methods()) {
        SCOPED_TRACE(c.method);
        const std::string url = c.url(plain.agentAPIURL());
        const auto sent = plain.journal().size();
        auto refused = c.send(base(url));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), std::string("unable to ") + c.method + " " + url + ": insecure request");
        EXPECT_EQ(plain.journal().size(), sent);

        PortalRequest allowed = base(url);
        allowed.AllowHttp = true;
        auto reply = c.send(allowed);
        EXPECT_TRUE(reply) << reply.error();
        ASSERT_EQ(plain.journal(c.route).size(), 1u);
        EXPECT_EQ(plain.journal(c.route)[0].method, c.method);
    }
    EXPECT_TRUE(sleeper_.pauses().empty());
}

TEST_F(PortalRequestTest, SchemeInCapitalsIsSecure) {
    std::string url = endpoints::Ping(env_.portal.agentAPIURL());
    url.replace(0, 5, "HTTPS");
    PostRequestT request{base(url)};
    auto reply = request.PostRequest("{}", true);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "{}");
}

TEST_F(PortalRequestTest, TransportFailuresAreTriedThreeTimesWithTheMethodsPause) {
    for (const auto& c : methods()) {
        SCOPED_TRACE(c.method);
        vlib::context::FakeSleeper sleeper;
        // A reply cut off inside its body is a transport failure, not an answer.
        for (int i = 0; i < 3; ++i) env_.portal.enqueue(c.route, Reply{200, "cut", {}, {}, true});
        PortalRequest request = base(c.url(env_.portal.agentAPIURL()));
        request.Sleeper = &sleeper;
        auto failed = c.send(request);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is(gostd::ErrorKind::unexpectedEOF)) << failed.error();
        EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{c.pause, c.pause}));
        EXPECT_EQ(env_.portal.journal(c.route).size(), 3u);

        // A later attempt that gets through ends the request with its reply.
        env_.portal.enqueue(c.route, Reply{200, "cut", {}, {}, true});
        env_.portal.enqueue(c.route, Reply{c.route == Route::ping ? 201 : 200, "fine"});
        vlib::context::FakeSleeper second;
        request.Sleeper = &second;
        auto reply = c.send(request);
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, "fine");
        EXPECT_EQ(second.pauses().size(), 1u);
    }
}

TEST_F(PortalRequestTest, AttemptNumberIsWrittenIntoTheRecord) {
    env_.portal.enqueue(Route::verify, Reply{200, "", {}, {}, true});
    GetRequestT request{base(endpoints::Verify(env_.portal.agentAPIURL(), 42))};
    ASSERT_TRUE(request.GetRequest());
    EXPECT_EQ(request.Attempt, 2);
}

TEST_F(PortalRequestTest, PinMismatchIsRetriedThenReturned) {
    env_.pinElsewhere();
    GetRequestT request{base(endpoints::Verify(env_.portal.agentAPIURL(), 42))};
    auto failed = request.GetRequest();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(vlib::certpinning::ErrCertNotPinned())) << failed.error();
    EXPECT_EQ(sleeper_.pauses(), (std::vector<vlib::context::Clock::duration>{seconds(30), seconds(30)}));
    EXPECT_EQ(request.Attempt, 3);
    EXPECT_TRUE(env_.portal.journal().empty());
}

TEST_F(PortalRequestTest, FailedLookupIsResentAtOnceThroughTheFallbackResolver) {
    // The system's resolver knows no name; the DNS stub knows the portal's.
    vlib::http::HostTableScope hosts(vlib::http::HostTable{});
    env_.portal.enqueue(Route::ping, Reply{201, R"({"tasks":[]})"});
    PostRequestT request{base(endpoints::Ping(env_.portal.agentAPIHostURL()))};
    auto reply = request.PostRequest("{}", true);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, R"({"tasks":[]})");
    EXPECT_TRUE(sleeper_.pauses().empty());
    EXPECT_GE(env_.dns.queries(), 1);
    EXPECT_EQ(env_.portal.journal(Route::ping).size(), 1u);

    // A second failed lookup ends the request at once.
    PostRequestT unknown{base("https://unknown.tarvelon.test/api/v1/ping")};
    auto failed = unknown.PostRequest("{}", true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(gostd::ErrorKind::dns)) << failed.error();
    EXPECT_TRUE(sleeper_.pauses().empty());
    EXPECT_EQ(unknown.Attempt, 1);
}

TEST_F(PortalRequestTest, UnexpectedStatusesBecomeHTTPErrors) {
    struct Case {
        size_t method;
        int status;
        const char* ending;
    };
    const auto all = methods();
    for (const Case& c : {Case{0, 404, "404 Not Found"}, Case{1, 200, "200 OK"}, Case{2, 201, "201 Created"},
                          Case{3, 500, "500 Internal Server Error"}, Case{1, 418, "418 I'm a teapot"}}) {
        const MethodCase& m = all[c.method];
        SCOPED_TRACE(m.method);
        env_.portal.enqueue(m.route, Reply{c.status, "the portal's own words"});
        const std::string url = m.url(env_.portal.agentAPIURL()) + (c.method == 0 ? "?x=1" : "");
        auto failed = m.send(base(url));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), std::string("unable to ") + m.method + " " + url + ": " + c.ending);
        const auto http = AsHTTPError(gostd::Errorf("context: %w", failed.error()));
        ASSERT_TRUE(http);
        EXPECT_EQ(http->Method, m.method);
        EXPECT_EQ(http->URL, url);
        EXPECT_EQ(http->StatusCode, c.status);
        EXPECT_FALSE(failed.error().is(disable::Kind()));
    }
    EXPECT_TRUE(sleeper_.pauses().empty());
}

TEST_F(PortalRequestTest, RequestsCarryTheirMethodsHeaders) {
    struct Query : QuerySource {
        std::string queryParams() const override { return "dedupe=a%20b&boot=1"; }
    } query;
    GetRequestT get{base(endpoints::Verify(env_.portal.agentAPIURL(), 42) + "?old=1")};
    get.Query = &query;
    ASSERT_TRUE(get.GetRequest());
    PostRequestT registration{base(endpoints::Register(env_.portal.agentAPIURL()))};
    registration.Operation = "register";
    ASSERT_TRUE(registration.PostRequest(R"({"k":1})", false));
    PutRequestT put{base(endpoints::Survey(env_.portal.agentAPIURL(), 3))};
    vlib::http::Header headers;
    headers.Set("Content-Type", "text/plain");
    headers.Set("X-Extra", "1");
    ASSERT_TRUE(put.PutRequest("body", true, headers));

    const std::string basic = "Basic " + platform::foundation::base64Encode("42:secret-key");
    const auto verify = env_.portal.journal(Route::verify).at(0);
    EXPECT_EQ(verify.query, "dedupe=a%20b&boot=1");
    EXPECT_EQ(verify.header("Authorization"), basic);
    EXPECT_FALSE(verify.header("Content-Type"));
    EXPECT_TRUE(verify.header("User-Agent"));
    const auto posted = env_.portal.journal(Route::register_).at(0);
    EXPECT_FALSE(posted.header("Authorization"));
    EXPECT_EQ(posted.header("Content-Type"), "application/json");
    EXPECT_EQ(posted.body, R"({"k":1})");
    const auto confirmed = env_.portal.journal(Route::surveyConfirm).at(0);
    EXPECT_EQ(confirmed.header("Content-Type"), "text/plain");
    EXPECT_EQ(confirmed.header("X-Extra"), "1");
    EXPECT_FALSE(confirmed.header("Authorization"));  // not asked for by the record
    EXPECT_EQ(confirmed.body, "body");
}

TEST_F(PortalRequestTest, RefusedRegistrationIsFinal) {
    const std::string body =
        R"({"error":{"type":"invalid_request_error","messages":["Invalid account secret key. Ask Support."]}})";
    env_.portal.enqueue(Route::register_, Reply{400, body});
    PostRequestT request{base(endpoints::Register(env_.portal.agentAPIURL()))};
    request.Operation = "register";
    auto failed = request.PostRequest("{}", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "unable to register agent: invalid account secret key. ask support.");
    EXPECT_TRUE(failed.error().is(disable::Kind()));
    EXPECT_FALSE(AsHTTPError(failed.error()));
    ASSERT_EQ(failed.error().causes().size(), 2u);
    EXPECT_EQ(failed.error().causes().front().text(), failed.error().text());
}

TEST(RegisterError, RefusalKinds) {
    const auto body = [](const std::string& type, const std::string& messages) {
        return R"({"error":{"type":")" + type + R"(","messages":[)" + messages + "]}}";
    };
    struct Case {
        std::string operation;
        int status;
        std::string body;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"register", 400, body("invalid_request_error", R"("Failed to create organization with key ABC")"),
         "failed to create organization with key abc"},
        {"register", 400, body("invalid_request_error", R"("other", "Account status prevents registering new agents")"),
         "account status prevents registering new agents"},
        {"register", 400, body("invalid_request_error", R"("Invalid account secret key ÄÖ")"),
         "invalid account secret key äö"},
        {"register", 400, body("invalid_request_error", R"(" Invalid account secret key")"), std::nullopt},
        {"register", 400, body("other_error", R"("Invalid account secret key")"), std::nullopt},
        {"register", 422, body("invalid_request_error", R"("Invalid account secret key")"), std::nullopt},
        {"ping", 400, body("invalid_request_error", R"("Invalid account secret key")"), std::nullopt},
        {"register", 400, "", std::nullopt},
        {"register", 400, R"({"error":{"type":"invalid_request_error","messages":"Invalid account secret key"}})",
         std::nullopt},
        {"register", 400,
         R"({"error":{"type":"invalid_request_error","messages":["Invalid account secret key"],)"
         R"("extra":1},"more":[]})",
         "invalid account secret key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto refused = getRegisterError(c.operation, c.status, c.body);
        ASSERT_EQ(refused.has_value(), c.refusal.has_value());
        if (!refused) continue;
        EXPECT_EQ(refused->text(), *c.refusal);
        EXPECT_TRUE(refused->is(disable::Kind()));
    }
}

TEST(RegisterError, UnreadableBodyIsQuotedInPartInTheWarning) {
    vlib::log::fakes::LogCapture capture;
    const std::string body = "<html>" + std::string(10'000, 'x');
    EXPECT_FALSE(getRegisterError("register", 400, body));
    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 1u);
    // (Other tests of this process may have registered log secrets, so only the frame is compared.)
    EXPECT_EQ(entries[0].rfind("warn unable to parse registration error: ", 0), 0u) << entries[0];
    EXPECT_EQ(entries[0].substr(entries[0].size() - 3), "...");
    EXPECT_LT(entries[0].size(), 4096u + 200u);

    EXPECT_EQ(bodyForText(body), body.substr(0, 4096) + "...");
    EXPECT_EQ(bodyForText(body.substr(0, 4096)), body.substr(0, 4096));
}

}  // namespace
}  // namespace tarvelon::agent
