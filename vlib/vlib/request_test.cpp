#include "vlib/vlib/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/http_server.h"
#include "testing/raw_server.h"
#include "vlib/log/log_capture.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::vlib::vlib {
namespace {

using tarvelon::testing::RawSocketServer;
using tarvelon::testing::TestHttpServer;

// A loopback port that refuses connections: bound, never listening, for the test's lifetime.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(DoRequestWithClient, UserAgentReplacedAndStatusLeftToTheCaller) {
    useragent::Initialize("Tarvelon-Agent", "0.14.182", "darwin");
    TestHttpServer server;
    server.handle().Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.status = 418;
        response.set_content(request.get_header_value("User-Agent") + "|" + request.body, "text/plain");
    });
    server.handle().Get("/empty", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    server.start();

    http::Client client;
    const std::string body = "hello";
    http::Request request{.Method = "POST", .URL = server.url("/echo"), .Body = body};
    request.Headers.Set("User-Agent", "curl/8");
    log::fakes::LogCapture capture;
    auto reply = DoRequestWithClient(request, client);
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.StatusCode, 418);
    EXPECT_EQ(reply.Body, "Tarvelon-Agent/0.14.182 (darwin; amd64)|hello");
    EXPECT_EQ(capture.entries(), std::vector<std::string>{"debug POST " + server.url("/echo")});

    auto empty = DoRequestWithClient(http::Request{.URL = server.url("/empty")}, client);
    EXPECT_FALSE(empty.Err);
    EXPECT_EQ(empty.StatusCode, 204);
    EXPECT_EQ(empty.Body, "");
}

TEST(DoRequestWithClient, LongBodyCutAtTheLimitWithoutError) {
    TestHttpServer server;
    server.handle().Get("/long", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(100'000, 'x'), "text/plain");
    });
    server.start();
    http::Client client;
    // Kept and drained within the body, and past it.
    for (const BodyLimits limits : {BodyLimits{10, 20}, BodyLimits{10, 1'000'000}, BodyLimits{99'999, 1}}) {
        auto reply = DoRequestWithClient(http::Request{.URL = server.url("/long")}, client, limits);
        EXPECT_FALSE(reply.Err) << reply.Err->text();
        EXPECT_EQ(reply.StatusCode, 200);
        EXPECT_EQ(reply.Body, std::string(limits.keep, 'x'));
    }
}

TEST(DoRequestWithClient, FailureTexts) {
    http::Client client;
    RefusingPort refusing;
    const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
    auto refused = DoRequestWithClient(http::Request{.URL = "http://agent:secret@" + address + "/x"}, client);
    ASSERT_TRUE(refused.Err);
    EXPECT_EQ(refused.StatusCode, 0);
    EXPECT_EQ(refused.Err->text(), "unable to GET http://agent:***@" + address + "/x: dial tcp " + address +
                                       ": connect: connection refused");

    RawSocketServer silent(RawSocketServer::closeWithoutReply());
    auto closed = DoRequestWithClient(http::Request{.Method = "PUT", .URL = silent.url("/t")}, client);
    ASSERT_TRUE(closed.Err);
    EXPECT_EQ(closed.Err->text(), "unable to PUT " + silent.url("/t") + ": EOF");
    EXPECT_EQ(closed.StatusCode, 0);

    RawSocketServer cut(RawSocketServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
    auto shortBody = DoRequestWithClient(http::Request{.URL = cut.url("/")}, client);
    ASSERT_TRUE(shortBody.Err);
    EXPECT_EQ(shortBody.Err->text(), "unable to GET " + cut.url("/") + ": unexpected EOF");
    EXPECT_EQ(shortBody.StatusCode, 200);

    auto unsupported = DoRequestWithClient(http::Request{.URL = "file:///etc/passwd"}, client);
    EXPECT_EQ(unsupported.Err->text(), "unable to GET file:///etc/passwd: unsupported protocol scheme \"file\"");
}

TEST(DoRequestWithClient, DrainFailureIsAWarningOnly) {
    RawSocketServer cut(RawSocketServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabcdef"));
    http::Client client;
    log::fakes::LogCapture capture;
    auto reply = DoRequestWithClient(http::Request{.URL = cut.url("/")}, client, BodyLimits{4, 1000});
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.Body, "abcd");
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{"debug GET " + cut.url("/"),
                                                           "warn unable to drain response body: unexpected EOF"}));
}

TEST(FallbackPair, ResolverAndDialerMadeOnce) {
    EXPECT_EQ(&FallbackResolver(), &FallbackResolver());
    EXPECT_TRUE(FallbackDialer().resolve);
    EXPECT_EQ(FallbackDialer().connectTimeout.count(), 0);
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
