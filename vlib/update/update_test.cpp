#include "vlib/update/update.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/base64.h"
#include "testing/cert_chain.h"
#include "testing/dns_stub.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log_capture.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::update {
namespace {

using tarvelon::testing::CertChain;
using tarvelon::testing::DnsStub;
using tarvelon::testing::TestHttpServer;

const CertChain& chain() {
    static const CertChain instance;
    return instance;
}

const Versions kVersions{{"agent", "0.14.182"}, {"updater", "0.14.182"}};

struct Seen {
    std::string method;
    std::string path;
    std::string query;
    std::string authorization;
};

// A pinned HTTPS portal on loopback whose replies are scripted per request; the last reply repeats.
class UpdateTest : public ::testing::Test {
protected:
    struct Reply {
        int status = 200;
        std::string body;
    };

    UpdateTest() : saved_(settings::Get()), server_(TestHttpServer::Tls{&chain()}) {
        const auto digest = chain().intermediate().publicKeyDigest();
        settings::Settings changed = saved_;
        changed.trustedCertificates = root_.writeFile("/trusted.pem", chain().rootPem());
        changed.pinnedFingerprint =
            vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        changed.publicResolverAddress = "127.0.0.1";
        changed.publicResolverDNSPort = stub_.port();
        settings::Configure(changed);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            const std::string target = request.target;
            const auto mark = target.find('?');
            seen_.push_back({request.method, target.substr(0, mark),
                             mark == std::string::npos ? "" : target.substr(mark + 1),
                             request.get_header_value("Authorization")});
            const Reply& reply = replies_.at(std::min(seen_.size(), replies_.size()) - 1);
            response.status = reply.status;
            response.set_content(reply.body, "application/json");
        };
        server_.handle().Get("/api/v1/updates", handler);
        server_.handle().Put("/api/v1/updates", handler);
        server_.start();
    }
    ~UpdateTest() override { settings::Configure(saved_); }

    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
    }
    std::string url() const { return server_.url("/api/v1/updates"); }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    RetryPause pause() {
        return {&sleeper_, [] { return 73; }};
    }

    settings::Settings saved_;
    tarvelon::testing::TempRoot root_;
    DnsStub stub_{std::map<std::string, std::string>{{CertChain::kHostName, "127.0.0.1"}}};
    TestHttpServer server_;
    context::FakeSleeper sleeper_;
    std::mutex mutex_;
    std::vector<Reply> replies_{{204, ""}};
    std::vector<Seen> seen_;
};

TEST_F(UpdateTest, CheckSendsTheSortedQueryAndCredentials) {
    script({{200, R"([{"service":"agent","version":"0.15.0","url":"https://x/agent.wyu","sha256_checksum":"ab"}])"}});
    log::fakes::LogCapture capture;
    auto offers = Check(url() + "?stale=1", 42, "key:with colon", kVersions, pause());
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(*offers, (std::vector<Manifest>{{"agent", "0.15.0", "https://x/agent.wyu", "ab"}}));
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/updates");
    EXPECT_EQ(requests[0].query, "agent=0.14.182&arch=amd64&platform=darwin&updater=0.14.182");
    EXPECT_EQ(requests[0].authorization, "Basic " + platform::foundation::base64Encode("42:key:with colon"));
    EXPECT_EQ(
        capture.entries(),
        (std::vector<std::string>{"info checking for updates",
                                  "debug GET " + url() + "?agent=0.14.182&arch=amd64&platform=darwin&updater=0.14.182",
                                  "info update available"}));
}

TEST_F(UpdateTest, NoUpdateReplies) {
    for (const Reply& reply : {Reply{204, R"([{"service":"agent"}])"}, Reply{200, "[]"}}) {
        script({reply});
        log::fakes::LogCapture capture;
        auto offers = Check(url(), 1, "k", kVersions, pause());
        ASSERT_TRUE(offers) << offers.error();
        EXPECT_TRUE(offers->empty());
        EXPECT_EQ(capture.entries().back(), "info no update available");
    }
    EXPECT_TRUE(sleeper_.pauses().empty());
}

TEST_F(UpdateTest, EmptyBodyRetriedOnceAfterTheDrawnPause) {
    script({{200, ""}, {200, R"([{"service":"updater","version":"2"}])"}});
    log::fakes::LogCapture capture;
    auto offers = Check(url(), 1, "k", kVersions, pause());
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(*offers, (std::vector<Manifest>{{"updater", "2", "", ""}}));
    EXPECT_EQ(sleeper_.pauses(), (std::vector<context::Clock::duration>{std::chrono::seconds(133)}));
    const auto lines = capture.entries();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warn retrying update request in 2m13s: unable to parse update response: unexpected end of "
                        "JSON input: "),
              lines.end());

    // A second failure is final.
    script({{200, ""}});
    auto again = Check(url(), 1, "k", kVersions, pause());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "unable to check for updates: unable to parse update response: unexpected end of JSON input: ");
    EXPECT_EQ(sleeper_.pauses().size(), 2u);
    EXPECT_EQ(seen().size(), 4u);
}

TEST_F(UpdateTest, LongUndecodableBodyIsCutInTheError) {
    const std::string body = "{" + std::string(10'000, 'x');
    script({{200, body}});
    auto offers = Check(url(), 1, "k", kVersions, pause());
    ASSERT_FALSE(offers);
    const std::string& text = offers.error().text();
    EXPECT_NE(text.find(": " + body.substr(0, 4096) + "..."), std::string::npos);
    EXPECT_LT(text.size(), 4300u);
    EXPECT_TRUE(sleeper_.pauses().empty());
}

TEST_F(UpdateTest, VersionNamedPlatformAddsASecondValue) {
    script({{204, ""}});
    ASSERT_TRUE(Check(url(), 1, "k", {{"platform", "x y"}}, pause()));
    EXPECT_EQ(seen().at(0).query, "arch=amd64&platform=darwin&platform=x+y");
}

TEST_F(UpdateTest, RefusedConfirmNamesMethodURLAndReason) {
    script({{403, "no"}});
    auto err = Confirm(url(), 7, "k", kVersions, pause());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unable to confirm update status: unable to PUT " + url() +
                               "?agent=0.14.182&arch=amd64&platform=darwin&updater=0.14.182: 403 Forbidden");
    EXPECT_EQ(seen().at(0).method, "PUT");

    script({{200, "[]"}});
    EXPECT_FALSE(Confirm(url(), 7, "k", kVersions, pause()));
}

TEST_F(UpdateTest, ValidationOrder) {
    struct Case {
        std::uint32_t agentID;
        std::string apiKey;
        Versions versions;
        std::string missing;
    };
    for (const Case& c : {Case{0, "", {}, "agent ID"}, Case{1, "", {}, "API key"}, Case{1, "k", {}, "versions"}}) {
        auto offers = Check(url(), c.agentID, c.apiKey, c.versions, pause());
        ASSERT_FALSE(offers);
        EXPECT_EQ(offers.error().text(),
                  "unable to check for updates: unable to validate update request: missing " + c.missing);
        auto err = Confirm(url(), c.agentID, c.apiKey, c.versions, pause());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(),
                  "unable to confirm update status: unable to validate update request: missing " + c.missing);
    }
    EXPECT_TRUE(seen().empty());
}

TEST_F(UpdateTest, FailedLookupResentThroughTheFallbackResolver) {
    // The table standing for the system's resolver does not know the name; only the fallback does.
    http::HostTableScope hosts(http::HostTable{});
    script({{200, R"([{"service":"agent","version":"3"}])"}});
    auto offers = Check(server_.hostUrl("/api/v1/updates"), 1, "k", kVersions, pause());
    ASSERT_TRUE(offers) << offers.error();
    EXPECT_EQ(*offers, (std::vector<Manifest>{{"agent", "3", "", ""}}));
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_GE(stub_.queries(), 1);
}

TEST(UpdateManifest, EmptyFieldsLeftOut) {
    EXPECT_EQ(*json::Marshal(Manifest{"agent", "", "", "ab"}), R"({"service":"agent","sha256_checksum":"ab"})");
    EXPECT_EQ(encodeQuery({{"b", "1&2"}, {"a", "é"}, {"b", "0"}}), "a=%C3%A9&b=1%262&b=0");
}

}  // namespace
}  // namespace tarvelon::vlib::update
