#pragma once

// The agent side's HTTP client, on libcurl with OpenSSL. One easy handle per request (reset and kept
// for a later one), a shared connection cache and cookie jar per `Client`, HTTP/1.1, TLS 1.2 or
// later with verification on.
// Only http and https are spoken, on every hop: redirects are followed by our own loop, as the
// platform's client does, so that each hop's scheme is checked and its name resolved and its TLS
// peer checked again.
//
//   http::Request request{.Method = "PUT", .URL = url, .Body = bytes, .Context = &ctx};
//   request.Headers.Set("Content-Type", "application/json");
//   std::string body;
//   auto response = client.Do(request, http::intoString(body, 1 << 20));
//
// There is no time limit beyond the request's context and the connect limit of the client's
// dialer. Failures are `gostd::Error`s in the platform's form `Get "<url>": <cause>`, whose one
// cause is the failure itself; its kind says what went wrong (dns, eof, unexpectedEOF, timeout,
// canceled) and a TLS peer check's own error stays in the chain for `is`.

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/context/context.h"

namespace tarvelon::vlib::http {

namespace gostd = platform::gostd;

// Header fields in the order added; names compare without regard to case.
class Header {
public:
    // The first value of the name, or "".
    std::string Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // Replaces every value of the name.
    void Set(std::string_view name, std::string_view value);
    void Add(std::string_view name, std::string_view value);
    void Del(std::string_view name);
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string Method = "GET";
    std::string URL;
    Header Headers{};
    // A view of the caller's bytes, which must outlive `Do`. No value: no body (POST, PUT and
    // PATCH then send an empty one, as the platform does). An empty body is a body.
    std::optional<std::string_view> Body{};
    // Ends the request when it ends; null: the request runs until the server is done.
    const context::Context* Context = nullptr;
};

struct Response {
    int StatusCode = 0;
    // The status as received, without the protocol: "200 OK".
    std::string Status;
    Header Headers{};
    // The URL of the request that gave this reply (the last hop after redirects).
    std::string URL;
    // Set when the body failed after the headers came: cut short (unexpectedEOF), cancelled, or
    // the connection broke. The sink has then seen part of the body.
    std::optional<gostd::Error> BodyError;
};

// Receives the body of the final reply in pieces as they arrive. Returning false stops the
// transfer without an error: the connection is closed, not reused.
using BodySink = std::function<bool(std::string_view chunk)>;

// A sink that appends to `body` up to `limit` bytes and discards the rest of the body, up to
// `drainLimit` more bytes, before it stops.
BodySink intoString(std::string& body, std::uint64_t limit, std::uint64_t drainLimit = 0);

// Resolves a host name to address texts ("127.0.0.1", "::1"). Failures have the kind dns.
using Resolver =
    std::function<gostd::Result<std::vector<std::string>>(const std::string& host, const context::Context* context)>;

// A check of the TLS peer, called after its chain and host name verified: `presented` is the
// chain as the server sent it, leaf first. An error refuses the connection and is the request's
// failure.
using PeerCheck = std::function<std::optional<gostd::Error>(const std::vector<X509*>& presented)>;

// How connections are made.
struct Dialer {
    // Host names are resolved here and handed to curl with their name kept (for SNI and the
    // host check). Empty: the process-wide resolver (`SetDefaultResolver`), else the system's.
    Resolver resolve;
    // Limit for the TCP connect together with the TLS handshake; zero: libcurl's default.
    std::chrono::milliseconds connectTimeout{0};
    PeerCheck peerCheck;
    // The PEM file of trusted roots; empty: the system's store (platform::foundation::systemTrustStorePath).
    std::string caBundle;
};

struct ClientOptions {
    Dialer dialer;
    // Take the proxy from http_proxy, HTTPS_PROXY, NO_PROXY and their kin.
    bool proxyFromEnvironment = true;
    // Follow redirects (the platform's default policy). Off: a redirect reply is returned as it is,
    // body included, as any other reply.
    bool followRedirects = true;
    // Refuse every hop, the first included, whose scheme is not https (for clients that fetch what
    // decides which code is installed).
    bool httpsOnly = false;
};

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Sends the request, following redirects, and hands the final reply's body to `sink` (null:
    // the body is discarded). An error means no reply was received. Safe from several threads.
    gostd::Result<Response> Do(const Request& request, const BodySink& sink) const;

    const ClientOptions& Options() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The URL with any password in its user information replaced by "***", as the platform prints it
// in failure texts (they reach logs and reports).
std::string RedactedURL(const std::string& url);

// Replaces the system's resolver for every client whose dialer names none (tests install a table
// of loopback names, so that no test sends a query off the machine). Empty: the system's again.
// Returns the resolver it replaces.
Resolver SetDefaultResolver(Resolver resolver);

}  // namespace tarvelon::vlib::http
