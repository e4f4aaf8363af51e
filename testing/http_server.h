#pragma once

// Loopback HTTP and HTTPS servers for tests, on cpp-httplib. Each listens on an ephemeral port of
// 127.0.0.1 from construction and stops when destroyed; routes are added before the first request.
//
//   testing::CertChain chain;
//   testing::TestHttpServer server(testing::TestHttpServer::Tls{&chain});
//   server.handle().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain");
//   }); server.start(); std::string url = server.url("/");   // https://127.0.0.1:<port>/

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/cert_chain.h"

namespace tarvelon::testing {

class TestHttpServer {
public:
    struct Tls {
        // The chain served: its leaf, then its intermediate.
        const CertChain* chain = nullptr;
        // Caps the server at TLS 1.1 (which needs OpenSSL's security level 0).
        bool onlyTls11 = false;
        // Leaves the intermediate out, so that only the leaf is presented.
        bool leafOnly = false;
    };

    // Plain HTTP.
    TestHttpServer();
    // HTTPS with the chain's leaf and intermediate.
    explicit TestHttpServer(const Tls& tls);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // The server for adding routes; add them before `start`.
    httplib::Server& handle() { return *server_; }
    // Starts serving on the bound port.
    void start();
    int port() const { return port_; }
    // "http[s]://127.0.0.1:<port><path>"
    std::string url(const std::string& path = "/") const;
    // The same with the chain's test host name in place of the address.
    std::string hostUrl(const std::string& path = "/") const;

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace tarvelon::testing
