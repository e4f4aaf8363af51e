#include "agent/tasks/evidence/network_diagnostic_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/config/agent_config.h"
#include "agent/portal/portal_test_support.h"
#include "platform/foundation/base64.h"
#include "testing/http_server.h"
#include "testing/raw_server.h"

namespace tarvelon::agent {
namespace {

namespace json = vlib::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records the Authorization header of each request by path.
class RecordingServer {
public:
    explicit RecordingServer(testing::TestHttpServer& server) : server_(server) {
        const auto record = [this](const httplib::Request& request, httplib::Response& response, int status) {
            std::lock_guard lock(mutex);
            seen.emplace_back(request.path, request.get_header_value("Authorization"));
            response.status = status;
            response.set_content("{}", "application/json");
        };
        server_.handle().Get("/", [record](const auto& q, auto& r) { record(q, r, 200); });
        server_.handle().Get("/ok", [record](const auto& q, auto& r) { record(q, r, 204); });
        server_.handle().Get("/missing", [record](const auto& q, auto& r) { record(q, r, 404); });
        server_.handle().Get("/api/v1/ping", [record](const auto& q, auto& r) { record(q, r, 200); });
        server_.start();
    }

    std::vector<std::pair<std::string, std::string>> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }

private:
    testing::TestHttpServer& server_;
    std::mutex mutex;  // guards seen
    std::vector<std::pair<std::string, std::string>> seen;
};

class NetworkDiagnostic : public ::testing::Test {
protected:
    NetworkDiagnostic() {
        auto changed = vlib::settings::Get();
        changed.makerWebURL = secure.url("/");
        vlib::settings::Configure(changed);
        config.UpdateConfig([this](AgentConfigT& agent) {
            agent.APIUrl = secure.url("/api/v1");
            agent.HTTPUsername = "1234";
            agent.HTTPPassword = "secret-key";
        });
        tools.sleeper = &sleeper;
        tools.attemptTimeout = 20s;
        tools.checkDNS = [] { return std::pair<bool, std::string>{true, ""}; };
    }

    json::Value run(const std::vector<std::string>& urls) {
        TaskT task;
        task.ID = 9;
        task.Type = "network_diagnostic";
        task.Params.bytes = json::Marshal(networkDiagnosticTaskParams{urls}).value();
        networkDiagnosticTask handler(std::move(task), tools);
        auto processed = handler.Process(config);
        EXPECT_TRUE(processed) << processed.error();
        return handler.Task().Results;
    }

    testsupport::PortalEnvironment environment;
    testing::TestHttpServer secure{testing::TestHttpServer::Tls{&testsupport::portalChain()}};
    RecordingServer secureRequests{secure};
    testing::TestHttpServer plain;
    RecordingServer plainRequests{plain};
    RunningConfigT config;
    vlib::context::FakeSleeper sleeper;
    NetworkDiagnosticTools tools;
};

TEST_F(NetworkDiagnostic, ReportsEachTestAndAuthenticatesOnlyTheConfiguredAPIOverHTTPS) {
    const auto results = run({plain.url("/ok"), plain.url("/missing"), secure.url("/api/v1/ping"),
                              plain.url("/api/v1/ping"), "ftp://127.0.0.1/x"});
    const auto expected = json::Value::parse(R"({
        "dns_test": {"status": true},
        "cert_test": {"status": true, "error": "Successfully connected HttpStatus: 200"},
        "services_test": [
            {"url": ")" + plain.url("/ok") + R"(", "status": true, "error": "Successfully connected HttpStatus: 204"},
            {"url": ")" + plain.url("/missing") +
                                             R"(", "status": false, "error": "Unexpected HTTP status: 404"},
            {"url": ")" + secure.url("/api/v1/ping") +
                                             R"(", "status": true,
             "error": "Successfully connected HttpStatus: 200"},
            {"url": ")" + plain.url("/api/v1/ping") +
                                             R"(", "status": true,
             "error": "Successfully connected HttpStatus: 200"}
        ]})");
    EXPECT_EQ(results.at("dns_test"), expected.at("dns_test"));
    EXPECT_EQ(results.at("cert_test"), expected.at("cert_test"));
    ASSERT_EQ(results.at("services_test").size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(results.at("services_test")[i], expected.at("services_test")[i]) << i;
    EXPECT_EQ(results.at("services_test")[4].at("status"), false);
    EXPECT_THAT(results.at("services_test")[4].at("error").get<std::string>(), HasSubstr("Request failed error: "));

    // The 404 was asked once; credentials only to the https API host.
    const std::string basic = "Basic " + platform::foundation::base64Encode("1234:secret-key");
    EXPECT_EQ(plainRequests.requests(),
              (std::vector<std::pair<std::string, std::string>>{{"/ok", ""}, {"/missing", ""}, {"/api/v1/ping", ""}}));
    EXPECT_EQ(secureRequests.requests(),
              (std::vector<std::pair<std::string, std::string>>{{"/", ""}, {"/api/v1/ping", basic}}));
    EXPECT_TRUE(sleeper.pauses().empty());
}

TEST_F(NetworkDiagnostic, AuthenticationNeedsHTTPSOnTheAPIHostAndPort) {
    const std::string api = "https://api.example.test/api/v1";
    const std::pair<std::string, bool> cases[] = {
        {"https://api.example.test/api/v1/ping", true},
        {"https://API.example.test:443/api/v1", true},
        {"https://user:pw@api.example.test/api/v1/x", true},
        {"http://api.example.test/api/v1/ping", false},
        {"https://api.example.test:8443/api/v1/ping", false},
        {"https://evil.test/api/v1/ping", false},
        {"https://api.example.test.evil.test/api/v1", false},
        {"https://evil.test/?u=https://api.example.test/api/v1", false},
        {"https://api.example.test/status", false},
    };
    for (const auto& [url, authenticated] : cases) {
        EXPECT_EQ(networkDiagnosticAuthenticates(url, api), authenticated) << url;
    }
}

TEST_F(NetworkDiagnostic, TimeOutsAreRetriedThriceAndOtherFailuresAreNot) {
    testing::RawSocketServer silent(testing::RawSocketServer::Handler{});
    tools.attemptTimeout = 300ms;
    const auto [ok, message] = VerifyURLConnect(config, silent.url("/slow"), false, false, tools);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, "request timedout after trying 3 times");
    EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{30s, 30s}));

    const auto refused = VerifyURLConnect(config, "http://127.0.0.1:9/", false, false, tools);
    EXPECT_FALSE(refused.first);
    EXPECT_THAT(refused.second, HasSubstr("Request failed error: "));
    const auto garbled = VerifyURLConnect(config, plain.url("/ok\n"), false, false, tools);
    EXPECT_EQ(garbled.second, "Failed to create request: parse \"" + plain.url("/ok") +
                                  "\\n\": net/url: invalid control character in URL");
    EXPECT_EQ(sleeper.pauses().size(), 2u);
}

TEST_F(NetworkDiagnostic, AFailedPinAndAFailedLookupShowInTheResult) {
    environment.pinElsewhere();
    tools.checkDNS = [] { return std::pair<bool, std::string>{false, "DNS resolution failed: no such host"}; };
    const auto results = run({plain.url("/ok")});
    EXPECT_EQ(results.at("dns_test"),
              json::Value::parse(R"({"status":false,"error":"DNS resolution failed: no such host"})"));
    EXPECT_EQ(results.at("cert_test").at("status"), false);
    EXPECT_THAT(results.at("cert_test").at("error").get<std::string>(), HasSubstr("Request failed error: "));
    EXPECT_EQ(results.at("services_test")[0].at("status"), true);
    EXPECT_EQ(secureRequests.requests().size(), 0u);
}

TEST_F(NetworkDiagnostic, NoURLsFailTheTask) {
    for (const char* params : {"{}", R"({"urls":[]})", R"({"urls":null})"}) {
        TaskT task;
        task.Type = "Network_Diagnostic";
        task.Params.bytes = params;
        auto handler = NewTask(task);
        EXPECT_TRUE(handler->IsReadOnly());
        auto processed = handler->Process(config);
        ASSERT_FALSE(processed) << params;
        EXPECT_EQ(processed.error().text(), "unable to validate task parameters: missing test urls");
    }
}

}  // namespace
}  // namespace tarvelon::agent
