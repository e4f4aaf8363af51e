#include "vlib/certpinning/certpinning.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "testing/cert_chain.h"
#include "testing/dns_stub.h"
#include "testing/http_server.h"
#include "testing/raw_server.h"
#include "testing/temp_root.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::certpinning {
namespace {

using platform::gostd::ErrorKind;
using tarvelon::testing::CertChain;
using tarvelon::testing::DnsStub;
using tarvelon::testing::IssuedCertificate;
using tarvelon::testing::RawSocketServer;
using tarvelon::testing::TestHttpServer;

const CertChain& chain() {
    static const CertChain instance;
    return instance;
}

std::string hex(const IssuedCertificate& certificate) {
    std::string text;
    char digits[3];
    for (std::uint8_t byte : certificate.publicKeyDigest()) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

void hello(const httplib::Request&, httplib::Response& response) { response.set_content("hello", "text/plain"); }

// Points the settings at a trust store of the test roots and at a pin, and puts them back after.
class CertPinningTest : public ::testing::Test {
protected:
    CertPinningTest() : saved_(settings::Get()) {
        trusted_ = root_.writeFile("/trusted.pem", chain().rootPem() + other_.rootPem());
    }
    ~CertPinningTest() override { settings::Configure(saved_); }

    void configure(const IssuedCertificate& pinned, int resolverPort = 53) {
        settings::Settings changed = saved_;
        changed.trustedCertificates = trusted_;
        changed.pinnedFingerprint = hex(pinned);
        changed.publicResolverAddress = "127.0.0.1";
        changed.publicResolverDNSPort = resolverPort;
        settings::Configure(changed);
    }

    gostd::Result<http::Response> get(const http::Client& client, const std::string& url) {
        body_.clear();
        return client.Do({.URL = url}, http::intoString(body_, 1 << 20));
    }

    tarvelon::testing::TempRoot root_;
    // A second chain, also trusted, whose keys are pinned nowhere.
    CertChain other_{"Other"};
    settings::Settings saved_;
    std::string trusted_;
    std::string body_;
};

TEST_F(CertPinningTest, AnyPresentedCertificateMayCarryThePin) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    for (const IssuedCertificate* pinned : {&chain().leaf(), &chain().intermediate()}) {
        configure(*pinned);
        auto response = get(NewHTTPClient(true, false), server.url("/"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->StatusCode, 200);
        EXPECT_EQ(body_, "hello");
    }
}

TEST_F(CertPinningTest, UnrelatedPinIsRefusedNamingEveryPresentedCertificate) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    configure(other_.intermediate());

    auto response = get(NewHTTPClient(true, false), server.url("/"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(ErrCertNotPinned()));
    const std::string leaf = chain().leaf().subjectText();
    const std::string intermediate = chain().intermediate().subjectText();
    const std::string root = chain().root().subjectText();
    EXPECT_EQ(response.error().text(), "Get \"" + server.url("/") +
                                           "\": cert does not match pinned fingerprint; issuer: " + intermediate + ":" +
                                           root + "; subject: " + leaf + ":" + intermediate);
    EXPECT_EQ(leaf, "CN=Tarvelon Test Leaf,O=Tarvelon Test");
}

// Records what the pinned dial showed it.
class RecordingTracer : public dummyTracer {
public:
    void TraceCertificate(X509*, const Fingerprint&, const Fingerprint&) override { ++certificates; }
    int certificates = 0;
};

TEST_F(CertPinningTest, UntrustedChainIsRefusedBeforeAnyPinCheck) {
    CertChain stranger("Stranger");
    TestHttpServer server(TestHttpServer::Tls{&stranger});
    server.handle().Get("/", hello);
    server.start();

    auto tracer = std::make_shared<RecordingTracer>();
    auto pin = ParseFingerprint(hex(stranger.leaf()));
    ASSERT_TRUE(pin);
    http::ClientOptions options;
    options.dialer = NewDialerWithOptions({.TLSConfig = {trusted_}, .Fingerprints = {*pin}, .Tracer = tracer}, false);
    auto response = get(http::Client(options), server.url("/"));
    ASSERT_FALSE(response);
    EXPECT_FALSE(response.error().is(ErrCertNotPinned()));
    EXPECT_EQ(response.error().text(), "Get \"" + server.url("/") +
                                           "\": tls: failed to verify certificate: x509: certificate signed by "
                                           "unknown authority");
    EXPECT_EQ(tracer->certificates, 0);
}

TEST_F(CertPinningTest, HostNameIsVerifiedBeforeThePin) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    configure(chain().intermediate());
    http::HostTableScope hosts(http::HostTable{{"elsewhere.tarvelon.test", {"127.0.0.1"}}});
    const std::string url = "https://elsewhere.tarvelon.test:" + std::to_string(server.port()) + "/";
    auto response = get(NewHTTPClient(true, false), url);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "Get \"" + url +
                                           "\": tls: failed to verify certificate: x509: certificate is not valid "
                                           "for elsewhere.tarvelon.test");
}

TEST_F(CertPinningTest, Tls11ServerIsRefused) {
    TestHttpServer server(TestHttpServer::Tls{.chain = &chain(), .onlyTls11 = true});
    server.handle().Get("/", hello);
    server.start();
    configure(chain().intermediate());
    auto response = get(NewHTTPClient(true, false), server.url("/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text().rfind("Get \"" + server.url("/") + "\": tls: handshake failure: ", 0), 0u)
        << response.error();
}

TEST_F(CertPinningTest, RedirectTargetIsPinnedToo) {
    TestHttpServer target(TestHttpServer::Tls{&other_});
    target.handle().Get("/", hello);
    target.start();
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", target.url("/"));
    });
    server.start();
    configure(chain().intermediate());

    auto response = get(NewHTTPClient(true, false), server.url("/"));
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(ErrCertNotPinned()));
    EXPECT_EQ(response.error().text().rfind("Get \"" + target.url("/") + "\": cert does not match", 0), 0u)
        << response.error();
}

TEST_F(CertPinningTest, FallbackResolvesThroughItsOwnServer) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    // Only the stub knows the name; the table that stands for the system's resolver does not.
    DnsStub stub(std::map<std::string, std::string>{{CertChain::kHostName, "127.0.0.1"}});
    configure(chain().intermediate(), stub.port());
    for (bool pinned : {true, false}) {
        auto response = get(NewHTTPClient(pinned, true), server.hostUrl("/"));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(body_, "hello");
    }
}

TEST_F(CertPinningTest, SilentFallbackServerIsANameFailure) {
    DnsStub stub({}, /*silent=*/true);
    configure(chain().intermediate(), stub.port());
    const std::string url = std::string("https://") + CertChain::kHostName + ":1/";
    auto response = get(NewHTTPClient(true, true), url);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(ErrorKind::dns));
    EXPECT_EQ(response.error().text(), "Get \"" + url + "\": dial tcp: lookup " + CertChain::kHostName +
                                           " on 127.0.0.1:" + std::to_string(stub.port()) + ": i/o timeout");
}

class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::string& proxy) {
        for (const char* name : kNames) setenv(name, proxy.c_str(), 1);
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
    }

private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
};

TEST_F(CertPinningTest, PinnedClientIgnoresProxyVariables) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    RawSocketServer proxy(RawSocketServer::reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"));
    ProxyEnvironment environment("http://127.0.0.1:" + std::to_string(proxy.port()));
    http::HostTableScope hosts(http::HostTable{{CertChain::kHostName, {"127.0.0.1"}}});
    configure(chain().intermediate());

    auto pinned = get(NewHTTPClient(true, false), server.hostUrl("/"));
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(pinned->StatusCode, 200);
    EXPECT_TRUE(proxy.requests().empty());

    // The ordinary client takes the proxy from the environment.
    const std::string url = std::string("http://") + CertChain::kHostName + ":1/x";
    auto unpinned = get(NewHTTPClient(false, false), url);
    ASSERT_TRUE(unpinned) << unpinned.error();
    EXPECT_EQ(unpinned->StatusCode, 502);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET " + url + " HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
}

TEST_F(CertPinningTest, DefaultTracerLogsEachCertificateAndTheMatch) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/", hello);
    server.start();
    configure(chain().intermediate());
    auto out = std::make_shared<log::fakes::MemoryWriter>();
    log::SetOutput(out);
    log::SetLevel(-2);

    ASSERT_TRUE(get(NewHTTPClient(true, false), server.url("/")));
    log::SetLevel(1);
    const std::string text = out->text();
    EXPECT_NE(text.find(R"("message":"subject: {Country:[] Organization:[Tarvelon Test] OrganizationalUnit:[] )"
                        R"(Locality:[] Province:[] StreetAddress:[] PostalCode:[] SerialNumber: )"
                        R"(CommonName:Tarvelon Test Leaf Names:[{Type:2.5.4.10 Value:Tarvelon Test} )"
                        R"({Type:2.5.4.3 Value:Tarvelon Test Leaf}] ExtraNames:[]}\n")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("message":"public key info: [48 89 48 19 )"), std::string::npos);
    EXPECT_NE(text.find(R"("message":"sha256 hash: []byte{0x)"), std::string::npos);
    EXPECT_NE(text.find(R"("message":"pinned hash []byte{0x)"), std::string::npos);
    EXPECT_NE(text.find(R"("level":"trace","time")"), std::string::npos);
    EXPECT_NE(text.find(R"("message":"pinned key found"})"), std::string::npos);
}

TEST(CertPinning, FingerprintsAreSixtyFourHexDigits) {
    EXPECT_TRUE(ParseFingerprint(settings::Settings{}.pinnedFingerprint));
    EXPECT_FALSE(ParseFingerprint("0b9f"));
    EXPECT_FALSE(ParseFingerprint(std::string(64, 'g')));
}

}  // namespace
}  // namespace tarvelon::vlib::certpinning
