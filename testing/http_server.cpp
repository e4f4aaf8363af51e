#include "testing/http_server.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace tarvelon::testing {

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
}

TestHttpServer::TestHttpServer(const Tls& tls) : tls_(true) {
    server_ = std::make_unique<httplib::SSLServer>([tls](SSL_CTX& context) {
        const CertChain& chain = *tls.chain;
        if (SSL_CTX_use_certificate(&context, chain.leaf().certificate.get()) != 1) return false;
        if (SSL_CTX_use_PrivateKey(&context, chain.leaf().key.get()) != 1) return false;
        if (!tls.leafOnly && SSL_CTX_add1_chain_cert(&context, chain.intermediate().certificate.get()) != 1) {
            return false;
        }
        if (tls.onlyTls11) {
            SSL_CTX_set_security_level(&context, 0);
            SSL_CTX_set_min_proto_version(&context, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION);
        } else {
            SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION);
        }
        return true;
    });
    if (!server_->is_valid()) throw std::runtime_error("test server: TLS set-up failed");
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
}

TestHttpServer::~TestHttpServer() {
    if (thread_.joinable()) {
        // The listening socket exists from construction; `stop` only reaches a running loop.
        while (!server_->is_running()) std::this_thread::yield();
        server_->stop();
        thread_.join();
    }
}

void TestHttpServer::start() {
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestHttpServer::hostUrl(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + CertChain::kHostName + ":" + std::to_string(port_) + path;
}

}  // namespace tarvelon::testing
