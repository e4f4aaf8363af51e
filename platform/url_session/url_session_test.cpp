#include "platform/url_session/url_session.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "testing/cert_chain.h"
#include "testing/raw_server.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::platform::url_session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::Pair;
using testing::TestPortal;

long failureCode(const Request& request, std::stop_token stop = {}, std::size_t limit = URLSession::kDefaultBodyLimit) {
    try {
        URLSession::shared().send(request, stop, limit);
    } catch (const URLError& error) {
        return error.code();
    }
    return 0;
}

std::string writeFile(const testing::TempRoot& root, const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::ofstream(root.path() + "/" + name, std::ios::binary) << bytes;
    return bytes;
}

class URLSessionTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::CertChain chain;
};

TEST_F(URLSessionTest, HeadersAndBodiesArriveAsSentOverHttpAndHttps) {
    testing::trustChain(chain);
    TestPortal plain;
    TestPortal secure(chain);
    for (TestPortal* portal : {&plain, &secure}) {
        SCOPED_TRACE(portal->apiURL());
        portal->enqueue(TestPortal::Route::sync, {201, R"({"time":7})", {{"X-Reply", "yes"}}});
        Request request;
        request.method = "POST";
        request.url = portal->apiURL() + "oxa/sync?a=1&b=%2F";
        request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic abc="}};
        request.body = std::string("{\"k\":\"\xC3\xA9\\u0000\"}\0tail", 21);
        const Reply reply = URLSession::shared().send(request);

        EXPECT_EQ(reply.response.statusCode, 201);
        EXPECT_EQ(reply.body, R"({"time":7})");
        EXPECT_THAT(reply.response.header("x-reply"), Optional(std::string("yes")));
        EXPECT_EQ(reply.response.url, request.url);
        const auto journal = portal->journal();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].method, "POST");
        EXPECT_EQ(journal[0].path, "/api/oxa/sync");
        EXPECT_EQ(journal[0].query, "a=1&b=%2F");
        EXPECT_EQ(journal[0].body, std::get<std::string>(request.body));
        EXPECT_THAT(journal[0].header("Content-Type"), Optional(std::string("application/json")));
        EXPECT_THAT(journal[0].header("Authorization"), Optional(std::string("Basic abc=")));
        EXPECT_EQ(journal[0].header("Expect"), std::nullopt);
    }
}

// An informational status that no final reply follows is the reply: the caller fails it as any
// status outside 200-299. An interim one before a final reply stays interim.
TEST_F(URLSessionTest, AnInformationalStatusWithoutAFinalReplyIsTheReply) {
    TestPortal portal;
    portal.enqueue(TestPortal::Route::sync, {199, "odd", {{"X-Reply", "yes"}}});
    const Reply reply = URLSession::shared().send({"POST", portal.apiURL() + "oxa/sync", {}, std::string("{}")});
    EXPECT_EQ(reply.response.statusCode, 199);
    EXPECT_THAT(reply.response.header("X-Reply"), Optional(std::string("yes")));
    EXPECT_EQ(reply.response.url, portal.apiURL() + "oxa/sync");

    testing::RawSocketServer server(testing::RawSocketServer::reply(
        "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    const Reply final = URLSession::shared().send({"GET", server.url("/x")});
    EXPECT_EQ(final.response.statusCode, 200);
    EXPECT_EQ(final.body, "done");
}

TEST_F(URLSessionTest, FileBodyIsSentWholeOnEverySendAndThroughARedirect) {
    TestPortal portal;
    const std::string bytes = writeFile(root, "payload.zst", 3 * 1024 * 1024 + 17);
    Request request;
    request.method = "PUT";
    request.url = portal.storageURL("a", "sig=secret");
    request.body = FileBody{root.path() + "/payload.zst"};
    request.headers = {{"Content-Type", "application/octet-stream"}};
    for (int send = 0; send < 2; ++send) {
        EXPECT_EQ(URLSession::shared().send(request).response.statusCode, 200);
        EXPECT_EQ(portal.stored("a"), bytes);
    }
    // A 307 keeps method and body: the file is rewound and sent again to the new place.
    portal.enqueue(TestPortal::Route::storage, {307, "", {{"Location", portal.storageURL("b")}}});
    EXPECT_EQ(URLSession::shared().send(request).response.statusCode, 200);
    EXPECT_EQ(portal.stored("b"), bytes);
    EXPECT_EQ(portal.journal(TestPortal::Route::storage).back().method, "PUT");
}

TEST_F(URLSessionTest, AuthorizationStaysWithTheFirstHost) {
    TestPortal first;
    TestPortal second;
    first.enqueue(TestPortal::Route::sync, {302, "", {{"Location", second.url("/api/logs/uploads")}}});
    Request request;
    request.url = first.apiURL() + "logs/uploads";
    request.headers = {{"Authorization", "Basic secret"}, {"X-Other", "kept"}};
    EXPECT_EQ(URLSession::shared().send(request).response.statusCode, 200);
    ASSERT_EQ(second.journal().size(), 1u);
    EXPECT_EQ(second.journal()[0].header("Authorization"), std::nullopt);
    EXPECT_THAT(second.journal()[0].header("X-Other"), Optional(std::string("kept")));
}

TEST_F(URLSessionTest, TransportFailuresGiveTheirCodes) {
    TestPortal portal;
    TestPortal untrusted(chain);  // no CA bundle under the root
    // A bound socket that does not listen: connections to its port are refused.
    platform::foundation::FileDescriptor closed(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(closed.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::string refusedURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

    portal.setDefault(TestPortal::Route::archive, {});
    portal.enqueue(TestPortal::Route::sync, {200, "{}", {}, {}, true});
    portal.enqueue(TestPortal::Route::notice, {200, "", {}, 20s});
    portal.putArchive("big", std::string(2048, 'x'));
    portal.enqueue(TestPortal::Route::other, {302, "", {{"Location", "file:///etc/passwd"}}});

    struct Row {
        const char* name;
        Request request;
        long code;
        std::size_t limit = URLSession::kDefaultBodyLimit;
    };
    const Row rows[] = {
        {"refused port", {"GET", refusedURL}, codes::cannotConnectToHost},
        {"untrusted certificate", {"GET", untrusted.url("/x")}, codes::secureConnectionFailed},
        {"dropped connection",
         {"POST", portal.apiURL() + "oxa/sync", {}, std::string("{}")},
         codes::networkConnectionLost},
        {"idle server", {"PUT", portal.apiURL() + "oxa/events/1", {}, {}, 300ms}, codes::timedOut},
        {"body over its cap", {"GET", portal.archiveURL("big")}, codes::dataLengthExceedsMaximum, 1024},
        {"file scheme", {"GET", "file:///etc/passwd"}, codes::unsupportedURL},
        {"ftp scheme", {"GET", "ftp://127.0.0.1/x"}, codes::unsupportedURL},
        {"redirect to a file", {"GET", portal.url("/elsewhere")}, codes::unsupportedURL},
        {"no scheme", {"GET", "127.0.0.1/x"}, codes::badURL},
        {"missing file body",
         {"PUT", portal.storageURL("x"), {}, FileBody{root.path() + "/none"}},
         codes::fileDoesNotExist},
        {"folder as file body",
         {"PUT", portal.storageURL("x"), {}, FileBody{root.path()}},
         codes::noPermissionsToReadFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failureCode(row.request, {}, row.limit), row.code);
    }
}

TEST_F(URLSessionTest, AStopEndsASendAtOnce) {
    TestPortal portal;
    portal.enqueue(TestPortal::Route::notice, {200, "", {}, 60s});
    std::stop_source stop;
    std::jthread stopper([&] {
        while (portal.journal().empty()) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureCode({"PUT", portal.apiURL() + "oxa/events/1"}, stop.get_token()), codes::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(URLErrorTest, TextsCarryNoQuery) {
    const URLError error(codes::timedOut, withoutQuery("https://h.example/p/a?X-Sig=s3cr3t#f"));
    EXPECT_STREQ(error.what(),
                 "Error Domain=NSURLErrorDomain Code=-1001 \"The request timed out.\" "
                 "UserInfo={NSErrorFailingURLStringKey=https://h.example/p/a}");
    Response response{"https://h.example/p?sig=1", true, 404, {}};
    EXPECT_THAT(response.description(), Not(HasSubstr("sig")));
}

TEST(URLErrorTest, CurlResultsMapToThePlatformCodes) {
    const std::pair<CURLcode, long> rows[] = {
        {CURLE_OPERATION_TIMEDOUT, codes::timedOut},
        {CURLE_UNSUPPORTED_PROTOCOL, codes::unsupportedURL},
        {CURLE_COULDNT_RESOLVE_HOST, codes::cannotFindHost},
        {CURLE_COULDNT_CONNECT, codes::cannotConnectToHost},
        {CURLE_GOT_NOTHING, codes::networkConnectionLost},
        {CURLE_RECV_ERROR, codes::networkConnectionLost},
        {CURLE_PARTIAL_FILE, codes::networkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, codes::secureConnectionFailed},
        {CURLE_SSL_CONNECT_ERROR, codes::secureConnectionFailed},
        {CURLE_ABORTED_BY_CALLBACK, codes::cancelled},
        {CURLE_TOO_MANY_REDIRECTS, codes::httpTooManyRedirects},
        {CURLE_OUT_OF_MEMORY, codes::unknown},
    };
    for (const auto& [curl, code] : rows) {
        SCOPED_TRACE(curl_easy_strerror(curl));
        EXPECT_EQ(codeForCurlResult(curl), code);
    }
}

}  // namespace
}  // namespace tarvelon::platform::url_session
