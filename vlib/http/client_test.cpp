#include "vlib/http/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "testing/cert_chain.h"
#include "testing/http_server.h"
#include "testing/raw_server.h"
#include "testing/temp_root.h"
#include "vlib/http/test_resolver.h"

namespace tarvelon::vlib::http {
namespace {

using platform::gostd::ErrorKind;
using tarvelon::testing::CertChain;
using tarvelon::testing::RawSocketServer;
using tarvelon::testing::TestHttpServer;

const CertChain& chain() {
    static const CertChain instance;
    return instance;
}

// Replies with what the request looked like: "<method> <path> body=<body> auth=<Authorization>
// cookie=<Cookie> length=<Content-Length>".
void echo(const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method + " " + request.path + " body=" + request.body +
                             " auth=" + request.get_header_value("Authorization") +
                             " cookie=" + request.get_header_value("Cookie") +
                             " length=" + request.get_header_value("Content-Length"),
                         "text/plain");
}

class HttpClientTest : public ::testing::Test {
protected:
    HttpClientTest()
        : hosts_({{CertChain::kHostName, {"127.0.0.1"}},
                  {"api.portal.tarvelon.test", {"127.0.0.1"}},
                  {"other.example.test", {"127.0.0.1"}}}) {
        caBundle_ = root_.writeFile("/ca.pem", chain().rootPem());
    }

    Client client() const {
        ClientOptions options;
        options.dialer.caBundle = caBundle_;
        options.proxyFromEnvironment = false;
        return Client(options);
    }

    // Sends and collects the whole body.
    gostd::Result<Response> send(const Client& client, Request request, std::string& body) const {
        return client.Do(request, intoString(body, 1 << 30));
    }

    tarvelon::testing::TempRoot root_;
    HostTableScope hosts_;
    std::string caBundle_;
};

TEST_F(HttpClientTest, SendsMethodsAndBodiesOverTLS) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/echo", echo);
    server.handle().Post("/echo", echo);
    server.handle().Put("/echo", echo);
    server.handle().Get("/header", [](const httplib::Request&, httplib::Response& response) {
        response.status = 202;
        response.set_header("X-Answer", "42");
        response.set_content("ok", "text/plain");
    });
    server.start();
    Client http = client();

    struct Case {
        std::string method;
        std::optional<std::string_view> body;
        std::string expected;
    } cases[] = {
        {"GET", std::nullopt, "GET /echo body= auth= cookie= length="},
        {"POST", std::string_view(), "POST /echo body= auth= cookie= length=0"},
        {"POST", std::nullopt, "POST /echo body= auth= cookie= length=0"},
        {"PUT", std::string_view("{\"a\":1}"), "PUT /echo body={\"a\":1} auth= cookie= length=7"},
    };
    for (const Case& c : cases) {
        std::string body;
        auto response = send(http, {.Method = c.method, .URL = server.hostUrl("/echo"), .Body = c.body}, body);
        ASSERT_TRUE(response) << c.method << ": " << response.error();
        EXPECT_EQ(response->StatusCode, 200);
        EXPECT_EQ(body, c.expected);
    }

    std::string body;
    auto response = send(http, {.URL = server.url("/header")}, body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->Status, "202 Accepted");
    EXPECT_EQ(response->Headers.Get("x-answer"), "42");
    EXPECT_EQ(body, "ok");
}

TEST_F(HttpClientTest, SinkThatStopsEndsTheTransferWithoutError) {
    TestHttpServer server;
    server.handle().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(1 << 20, 'x'), "application/octet-stream");
    });
    server.start();
    std::string body;
    auto response = client().Do({.URL = server.url("/big")}, intoString(body, 1000));
    ASSERT_TRUE(response) << response.error();
    EXPECT_FALSE(response->BodyError);
    EXPECT_EQ(body, std::string(1000, 'x'));
}

TEST_F(HttpClientTest, RedirectsChangeMethodAsThePlatformDoes) {
    TestHttpServer server;
    for (int code : {301, 302, 303, 307, 308}) {
        server.handle().Post("/to/" + std::to_string(code),
                             [code](const httplib::Request&, httplib::Response& response) {
                                 response.status = code;
                                 response.set_header("Location", "/echo");
                             });
    }
    server.handle().Get("/echo", echo);
    server.handle().Post("/echo", echo);
    server.start();
    Client http = client();

    struct Case {
        int code;
        std::string expected;
    } cases[] = {
        {301, "GET /echo body= auth= cookie= length="},
        {302, "GET /echo body= auth= cookie= length="},
        {303, "GET /echo body= auth= cookie= length="},
        {307, "POST /echo body=payload auth= cookie= length=7"},
        {308, "POST /echo body=payload auth= cookie= length=7"},
    };
    for (const Case& c : cases) {
        std::string body;
        auto response =
            send(http, {.Method = "POST", .URL = server.url("/to/" + std::to_string(c.code)), .Body = "payload"}, body);
        ASSERT_TRUE(response) << c.code << ": " << response.error();
        EXPECT_EQ(response->StatusCode, 200) << c.code;
        EXPECT_EQ(response->URL, server.url("/echo"));
        EXPECT_EQ(body, c.expected) << c.code;
    }
}

TEST_F(HttpClientTest, StopsAfterTenRequests) {
    TestHttpServer server;
    server.handle().Get(R"(/r/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        int left = std::stoi(request.matches[1]);
        if (left == 0) {
            response.set_content("done", "text/plain");
            return;
        }
        response.status = 302;
        response.set_header("Location", "/r/" + std::to_string(left - 1));
        response.set_content(std::string(10000, 'r'), "text/plain");  // more than is read of a redirect
    });
    server.start();
    Client http = client();

    std::string body;
    auto nine = send(http, {.URL = server.url("/r/9")}, body);
    ASSERT_TRUE(nine) << nine.error();
    EXPECT_EQ(body, "done");

    auto ten = send(http, {.URL = server.url("/r/10")}, body);
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().text(), "Get \"/r/0\": stopped after 10 redirects");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsOnEveryHop) {
    TestHttpServer server;
    server.handle().Put("/upload", [](const httplib::Request&, httplib::Response& response) {
        response.status = 307;
        response.set_header("Location", "file:///tmp/written-by-redirect");
    });
    server.start();
    Client http = client();

    std::string body;
    auto redirected = send(http, {.Method = "PUT", .URL = server.url("/upload"), .Body = "data"}, body);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().text(),
              "Put \"file:///tmp/written-by-redirect\": unsupported protocol scheme \"file\"");

    auto direct = send(http, {.URL = "ftp://127.0.0.1/x"}, body);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().text(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST_F(HttpClientTest, CredentialsStayWithTheFirstHostAndItsSubdomains) {
    TestHttpServer server;
    const std::string port = std::to_string(server.port());
    server.handle().Get("/away", [port](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "http://other.example.test:" + port + "/echo");
    });
    server.handle().Get("/sub", [port](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "http://api.portal.tarvelon.test:" + port + "/echo");
    });
    server.handle().Get("/echo", echo);
    server.start();
    Client http = client();

    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/away", "GET /echo body= auth= cookie= length="},
        {"/sub", "GET /echo body= auth=Basic MTpr cookie=session=s length="},
    };
    for (const Case& c : cases) {
        Request request{.URL = "http://portal.tarvelon.test:" + port + c.path};
        request.Headers.Set("Authorization", "Basic MTpr");
        request.Headers.Set("Cookie", "session=s");
        std::string body;
        auto response = send(http, request, body);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(body, c.expected) << c.path;
    }
}

TEST_F(HttpClientTest, CookieJarBelongsToOneClient) {
    TestHttpServer server;
    server.handle().Get("/set", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "token=abc; Path=/");
    });
    server.handle().Get("/echo", echo);
    server.start();
    Client first = client();
    std::string body;
    ASSERT_TRUE(send(first, {.URL = server.hostUrl("/set")}, body));
    ASSERT_TRUE(send(first, {.URL = server.hostUrl("/echo")}, body));
    EXPECT_EQ(body, "GET /echo body= auth= cookie=token=abc length=");

    body.clear();
    ASSERT_TRUE(send(client(), {.URL = server.hostUrl("/echo")}, body));
    EXPECT_EQ(body, "GET /echo body= auth= cookie= length=");
}

TEST_F(HttpClientTest, CookieJarRefusesCookiesForPublicSuffixes) {
    HostTableScope hosts(HostTable{{"shop.co.uk", {"127.0.0.1"}}, {"bank.co.uk", {"127.0.0.1"}}});
    TestHttpServer server;
    server.handle().Get("/set", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "wide=1; Domain=co.uk; Path=/");
    });
    server.handle().Get("/echo", echo);
    server.start();
    const std::string port = std::to_string(server.port());
    Client http = client();
    std::string body;
    ASSERT_TRUE(send(http, {.URL = "http://shop.co.uk:" + port + "/set"}, body));
    ASSERT_TRUE(send(http, {.URL = "http://bank.co.uk:" + port + "/echo"}, body));
    EXPECT_EQ(body, "GET /echo body= auth= cookie= length=");
}

TEST_F(HttpClientTest, FailuresCarryTheirKinds) {
    struct Case {
        std::string name;
        RawSocketServer::Handler handler;
        ErrorKind kind;
        std::string text;  // after `Get "<url>": `
    } cases[] = {
        {"closed before a reply", RawSocketServer::closeWithoutReply(), ErrorKind::eof, "EOF"},
        {"not HTTP", RawSocketServer::reply("SSH-2.0-OpenSSH_9.2\r\n\r\n"), ErrorKind::other,
         "net/http: HTTP/1.x transport connection broken: malformed HTTP response"},
    };
    Client http = client();
    for (const Case& c : cases) {
        RawSocketServer server(c.handler);
        std::string body;
        auto response = send(http, {.URL = server.url("/x")}, body);
        ASSERT_FALSE(response) << c.name;
        EXPECT_TRUE(response.error().is(c.kind)) << c.name << ": " << response.error();
        EXPECT_EQ(response.error().text(), "Get \"" + server.url("/x") + "\": " + c.text) << c.name;
    }

    std::string body;
    auto withPassword = send(http, {.URL = "ftp://agent:s3cret@127.0.0.1/x"}, body);
    ASSERT_FALSE(withPassword);
    EXPECT_EQ(withPassword.error().text(), "Get \"ftp://agent:***@127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

    auto unknown = send(http, {.URL = "http://unknown.tarvelon.test/"}, body);
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is(ErrorKind::dns));
    EXPECT_EQ(unknown.error().text(),
              "Get \"http://unknown.tarvelon.test/\": dial tcp: lookup unknown.tarvelon.test: no such host");
}

TEST_F(HttpClientTest, BodyCutShortIsAnUnexpectedEOFAfterTheReply) {
    RawSocketServer server(RawSocketServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"));
    std::string body;
    auto response = send(client(), {.URL = server.url("/x")}, body);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->StatusCode, 200);
    ASSERT_TRUE(response->BodyError);
    EXPECT_TRUE(response->BodyError->is(ErrorKind::unexpectedEOF)) << *response->BodyError;
    EXPECT_EQ(body, "abcd");
}

TEST_F(HttpClientTest, ContextEndsAWaitingRequest) {
    RawSocketServer server(nullptr);  // never answers
    Client http = client();
    std::string body;

    auto [expiring, cancelExpiring] = context::WithTimeout(context::Background(), std::chrono::milliseconds(200));
    auto timedOut = send(http, {.URL = server.url("/slow"), .Context = &expiring}, body);
    ASSERT_FALSE(timedOut);
    EXPECT_TRUE(timedOut.error().is(ErrorKind::timeout)) << timedOut.error();
    EXPECT_EQ(timedOut.error().text(), "Get \"" + server.url("/slow") + "\": context deadline exceeded");

    auto [cancellable, cancel] = context::WithCancel(context::Background());
    std::atomic<bool> sent{false};
    std::thread canceller([&, cancel = cancel] {
        while (server.requests().empty()) std::this_thread::yield();
        cancel();
        sent = true;
    });
    auto cancelled = send(http, {.URL = server.url("/slow"), .Context = &cancellable}, body);
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is(ErrorKind::canceled)) << cancelled.error();
    EXPECT_EQ(cancelled.error().text(), "Get \"" + server.url("/slow") + "\": context canceled");
}

TEST_F(HttpClientTest, ClientClosesItsKeptConnectionsWhenDestroyed) {
    std::promise<bool> closed;
    RawSocketServer server([&](int fd, const std::string&) {
        RawSocketServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        pollfd peer{fd, POLLIN, 0};
        char byte;
        closed.set_value(poll(&peer, 1, 30000) == 1 && read(fd, &byte, 1) == 0);
    });
    {
        Client http = client();
        std::string body;
        ASSERT_TRUE(send(http, {.URL = server.url("/")}, body));
    }
    EXPECT_TRUE(closed.get_future().get());
}

TEST_F(HttpClientTest, UntrustedChainIsRefused) {
    CertChain stranger("Stranger");
    TestHttpServer server(TestHttpServer::Tls{&stranger});
    server.handle().Get("/", echo);
    server.start();
    std::string body;
    auto response = send(client(), {.URL = server.url("/")}, body);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text(), "Get \"" + server.url("/") +
                                           "\": tls: failed to verify certificate: x509: certificate signed by "
                                           "unknown authority");
}

// A client given no authorities trusts the system's store, which lives under the root like every
// system path; a root without a store of its own leaves the machine's, which knows no test CA.
TEST_F(HttpClientTest, WithoutAuthoritiesOfItsOwnTrustsTheRootsSystemStore) {
    TestHttpServer server(TestHttpServer::Tls{&chain()});
    server.handle().Get("/echo", echo);
    server.start();
    ClientOptions options;
    options.proxyFromEnvironment = false;
    const Client http(options);
    std::string body;
    const auto refused = send(http, {.URL = server.url("/echo")}, body);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("x509: certificate signed by unknown authority"), std::string::npos)
        << refused.error().text();

    root_.writeFile("/etc/ssl/certs/ca-certificates.crt", chain().rootPem());
    const auto response = send(http, {.URL = server.url("/echo")}, body);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(body, "GET /echo body= auth= cookie= length=");
}

}  // namespace
}  // namespace tarvelon::vlib::http
