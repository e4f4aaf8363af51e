#include "vlib/blobstorage/blobstorage.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/dns_stub.h"
#include "testing/http_server.h"
#include "vlib/http/fallback_resolver.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log_capture.h"
#include "vlib/settings/settings.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::blobstorage {
namespace {

using tarvelon::testing::DnsStub;
using tarvelon::testing::TestHttpServer;
using Seconds = std::vector<context::Clock::duration>;

constexpr const char* kSignature = "sig=SECRET%2Bsignature";

struct Seen {
    std::string body;
    std::map<std::string, std::string> headers;
};

// A loopback store whose replies are scripted per request (the last one repeats). `echo` replies
// carry the MD5 of the body received, as a real store does.
class BlobStorageTest : public ::testing::Test {
protected:
    struct Reply {
        int status = 201;
        bool echo = true;
        std::vector<std::pair<std::string, std::string>> headers{};
    };

    BlobStorageTest() : saved_(settings::Get()) {
        settings::Settings changed = saved_;
        changed.azureBlobHostSuffix = ".blob.store.test";
        changed.ingestionHostName = "ingest.store.test";
        settings::Configure(changed);
        useragent::Initialize("Tarvelon-Agent", "0.14.182", "darwin");
        server_.handle().Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            Seen seen{request.body, {}};
            for (const auto& [name, value] : request.headers) seen.headers[name] = value;
            seen_.push_back(seen);
            const Reply& reply = replies_.at(std::min(seen_.size(), replies_.size()) - 1);
            response.status = reply.status;
            if (reply.echo) {
                response.set_header("ETag", "\"" + vlib::HexMD5HashOfBytes(request.body) + "\"");
                response.set_header("Content-MD5", vlib::Base64MD5HashOfBytes(request.body));
            }
            for (const auto& [name, value] : reply.headers) response.set_header(name, value);
            response.set_content("stored", "text/plain");
        });
        server_.start();
        client_.retryClient.sleeper = &sleeper_;
    }
    ~BlobStorageTest() override { settings::Configure(saved_); }

    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_ = std::move(replies);
        seen_.clear();
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // "http://<host>:<port>/container/blob" and the same with the signature.
    std::string shortURL(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(server_.port()) + "/container/blob";
    }
    std::string signedURL(const std::string& host = "127.0.0.1") const { return shortURL(host) + "?" + kSignature; }

    settings::Settings saved_;
    http::HostTableScope hosts_{http::HostTable{{"acct.blob.store.test", {"127.0.0.1"}},
                                                {"ingest.store.test", {"127.0.0.1"}},
                                                {"bucket.s3.test", {"127.0.0.1"}}}};
    TestHttpServer server_;
    context::FakeSleeper sleeper_;
    BlobStorageClient client_ = New();
    std::mutex mutex_;
    std::vector<Reply> replies_{{}};
    std::vector<Seen> seen_;
};

TEST_F(BlobStorageTest, HeadersPerBlobTypeAndOption) {
    struct Case {
        std::string host;
        std::vector<UploadOption> options;
        bool azure;
        bool md5;
        std::string contentType;
    };
    const std::vector<Case> cases{
        {"bucket.s3.test", {WithContentType("application/json")}, false, true, "application/json"},
        {"acct.blob.store.test",
         {WithContentType("application/zip"), WithoutContentIntegrity()},
         true,
         false,
         "application/zip"},
        {"ingest.store.test", {}, true, true, ""},
        {"127.0.0.1", {WithoutContentIntegrity()}, false, false, ""},
    };
    const std::string body = "{\"survey\":1}";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        script({{}});
        auto err = client_.Put(signedURL(c.host), body, c.options);
        ASSERT_FALSE(err) << *err;
        const auto requests = seen();
        ASSERT_EQ(requests.size(), 1u);
        const auto& headers = requests[0].headers;
        auto header = [&](const std::string& name) {
            auto found = headers.find(name);
            return found == headers.end() ? std::string("<none>") : found->second;
        };
        EXPECT_EQ(requests[0].body, body);
        EXPECT_EQ(header("User-Agent"), "Tarvelon-Agent/0.14.182 (darwin; amd64)");
        EXPECT_EQ(header("X-Ms-Blob-Type"), c.azure ? "BlockBlob" : "<none>");
        EXPECT_EQ(header("Content-MD5"), c.md5 ? vlib::Base64MD5HashOfBytes(body) : "<none>");
        if (!c.contentType.empty()) {
            EXPECT_EQ(header("Content-Type"), c.contentType);
        }
    }
}

TEST_F(BlobStorageTest, EchoedHashIsChecked) {
    struct Case {
        std::string host;
        Reply reply;
        std::vector<UploadOption> options;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"bucket.s3.test", {201, false, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}}, {}, false},
        {"bucket.s3.test", {200, false, {{"ETag", "\"" + vlib::HexMD5HashOfBytes("data") + "\""}}}, {}, true},
        {"acct.blob.store.test", {201, false}, {}, false},
        {"acct.blob.store.test", {201, false}, {WithoutContentIntegrity()}, true},
        {"bucket.s3.test", {204, false}, {WithoutContentIntegrity()}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + std::to_string(c.reply.status));
        script({c.reply});
        auto err = client_.Put(signedURL(c.host), "data", c.options);
        if (c.accepted) {
            EXPECT_FALSE(err) << *err;
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(), "response header did not match the provided MD5 hash");
        }
        EXPECT_EQ(seen().size(), 1u);
    }
}

TEST_F(BlobStorageTest, StatusesRetriedOrFinal) {
    script({{404}});
    auto notFound = client_.Put(signedURL(), "data");
    ASSERT_TRUE(notFound);
    EXPECT_EQ(notFound->text(), "unable to PUT " + shortURL() + ": 404 Not Found");
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_TRUE(sleeper_.pauses().empty());

    script({{422}});
    auto unprocessable = client_.Put(signedURL(), "data");
    ASSERT_TRUE(unprocessable);
    EXPECT_EQ(unprocessable->text(),
              "unable to PUT " + shortURL() + ": PUT " + shortURL() + " giving up after 4 attempt(s)");
    EXPECT_EQ(seen().size(), 4u);
    EXPECT_EQ(sleeper_.pauses(), (Seconds{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));

    // A named delay is waited instead of the doubling one, also above the cap.
    script({{429, false, {{"Retry-After", "45"}}}, {503, false, {{"Retry-After", "7"}}}, {500}, {201}});
    EXPECT_FALSE(client_.Put(signedURL(), "data"));
    EXPECT_EQ(seen().size(), 4u);
    const auto pauses = sleeper_.pauses();
    EXPECT_EQ(Seconds(pauses.begin() + 3, pauses.end()),
              (Seconds{std::chrono::seconds(45), std::chrono::seconds(7), std::chrono::seconds(4)}));

    script({{501}});
    EXPECT_EQ(client_.Put(signedURL(), "data")->text(), "unable to PUT " + shortURL() + ": 501 Not Implemented");
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(BlobStorageTest, CancelledWaitEndsTheUpload) {
    script({{503, false, {{"Retry-After", "100000"}}}});
    // The wait outlasts the upload's deadline: the sleeper ends it as the deadline would.
    struct EndingSleeper : context::Sleeper {
        std::optional<gostd::Error> Sleep(const context::Context&, context::Clock::duration) override {
            return gostd::DeadlineExceeded();
        }
    } ending;
    client_.retryClient.sleeper = &ending;
    auto err = client_.Put(signedURL(), "data");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unable to PUT " + shortURL() + ": context deadline exceeded");
    EXPECT_EQ(seen().size(), 1u);
}

TEST_F(BlobStorageTest, ZeroByteBodyCarriesTheEmptyInputsHash) {
    script({{}});
    ASSERT_FALSE(client_.Put(signedURL("acct.blob.store.test"), ""));
    const auto requests = seen();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[0].headers.at("Content-MD5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(requests[0].headers.at("Content-Length"), "0");
}

TEST_F(BlobStorageTest, UnparsableURLFailsBeforeAnyRequest) {
    log::fakes::LogCapture capture;
    for (const auto& [url, text] : std::vector<std::pair<std::string, std::string>>{
             {shortURL() + "%zz?" + kSignature, "parse \"" + shortURL() + "%zz\": invalid URL escape \"%zz\""},
             {"http://host:port/x?" + std::string(kSignature),
              "parse \"http://host:port/x\": invalid port \":port\" after host"},
             {"://x?" + std::string(kSignature), "parse \"://x\": missing protocol scheme"},
         }) {
        auto err = client_.Put(url, "data");
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), text);
    }
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(capture.entries().empty());
}

TEST_F(BlobStorageTest, FailedLookupMovesLaterAttemptsToTheFallback) {
    DnsStub stub(std::map<std::string, std::string>{{"elsewhere.store.test", "127.0.0.1"}});
    http::Dialer fallback;
    fallback.resolve = http::NewFallbackResolver(stub.address());
    client_.retryClient.fallbackDialer = fallback;
    script({{}});
    auto err = client_.Put(signedURL("elsewhere.store.test"), "data");
    ASSERT_FALSE(err) << *err;
    EXPECT_TRUE(client_.retryClient.onFallback);
    EXPECT_EQ(seen().size(), 1u);
    EXPECT_EQ(sleeper_.pauses(), Seconds{std::chrono::seconds(1)});
}

// A loopback port that refuses connections: bound, never listening.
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

TEST_F(BlobStorageTest, SignatureInNoLogLineOrError) {
    RefusingPort refusing;
    const std::string address = "127.0.0.1:" + std::to_string(refusing.port());
    const std::string base = "http://" + address + "/container/blob";
    log::fakes::LogCapture capture;
    auto refused = client_.Put(base + "?" + kSignature, "data");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "unable to PUT " + base + ": PUT " + base + " giving up after 4 attempt(s): dial tcp " +
                                   address + ": connect: connection refused");

    script({{403}});
    auto forbidden = client_.Put(signedURL(), "data");
    ASSERT_TRUE(forbidden);
    auto unsupported = client_.Put("ftp://127.0.0.1/blob?" + std::string(kSignature), "data");
    ASSERT_TRUE(unsupported);
    EXPECT_EQ(unsupported->text(), "unable to PUT ftp://127.0.0.1/blob: unsupported protocol scheme \"ftp\"");

    std::vector<std::string> texts = capture.entries();
    EXPECT_FALSE(texts.empty());
    texts.push_back(refused->text());
    texts.push_back(forbidden->text());
    texts.push_back(unsupported->text());
    for (const auto& text : texts) EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarvelon::vlib::blobstorage
