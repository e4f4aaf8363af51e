#pragma once

// The HTTP clients with which the agent side talks to the portal, the check-in endpoint, the update
// server and storage: optionally pinned to one public key, and optionally resolving names through
// the fallback resolver instead of the system's. Callers pick the combination per operation.
//
//   auto client = certpinning::NewHTTPClient(/*pinned=*/true, /*fallback=*/false);
//   auto response = client.Do(request, sink);
//   if (!response && response.error().is(certpinning::ErrCertNotPinned())) ...
//
// A pinned connection is accepted only when its chain and host name verify against the trusted
// authorities and then one of the certificates the server presented carries a pinned key.

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/http/client.h"

namespace tarvelon::vlib::certpinning {

namespace gostd = platform::gostd;

// A SHA-256 digest (32 bytes) of a certificate's DER SubjectPublicKeyInfo.
using Fingerprint = std::vector<std::uint8_t>;

// "cert does not match pinned fingerprint": the error every pin mismatch carries in its chain.
const gostd::Error& ErrCertNotPinned();

// Observes a pinned dial; called in the order of the operations below.
class CertificatePinningTracer {
public:
    virtual ~CertificatePinningTracer() = default;
    virtual void TraceCertificate(X509* certificate, const Fingerprint& computed, const Fingerprint& pinned) = 0;
    virtual void TraceMatch(X509* certificate) = 0;
    // Gives the error the dial returns when no presented certificate matched.
    virtual gostd::Error TraceNotFound(const gostd::Error& pinError, const std::vector<std::string>& issuers,
                                       const std::vector<std::string>& subjects) = 0;
};

// Logs each certificate at trace level and names the presented certificates in the mismatch error.
class defaultTracer : public CertificatePinningTracer {
public:
    void TraceCertificate(X509* certificate, const Fingerprint& computed, const Fingerprint& pinned) override;
    void TraceMatch(X509* certificate) override;
    gostd::Error TraceNotFound(const gostd::Error& pinError, const std::vector<std::string>& issuers,
                               const std::vector<std::string>& subjects) override;
};

// Does nothing; the mismatch error is the pin error itself.
class dummyTracer : public CertificatePinningTracer {
public:
    void TraceCertificate(X509*, const Fingerprint&, const Fingerprint&) override {}
    void TraceMatch(X509*) override {}
    gostd::Error TraceNotFound(const gostd::Error& pinError, const std::vector<std::string>&,
                               const std::vector<std::string>&) override {
        return pinError;
    }
};

// TLS settings of the pinned dial. The minimum version is always TLS 1.2; the server name comes
// from the URL.
struct TLSSettings {
    // The PEM file of trusted authorities; empty: the system's trust store.
    std::string CABundle;
};

struct DialerOptions {
    TLSSettings TLSConfig;
    std::vector<Fingerprint> Fingerprints;
    // Null: a `dummyTracer`.
    std::shared_ptr<CertificatePinningTracer> Tracer;
};

// The pinned dial: how the client makes its connections. With `fallback`, names are resolved by
// the fallback resolver and the connection with its handshake must be made within 5 s.
http::Dialer NewDialerWithOptions(DialerOptions options, bool fallback);

// A client with a cookie jar and no time limit beyond the request's context. Pinned: no proxy from
// the environment, the pinned dial on every hop, the pin and the trusted authorities from the
// settings. Not pinned: the proxy from the environment and a 30 s limit on the handshake.
http::Client NewHTTPClient(bool pinned, bool fallback);

// 64 hexadecimal digits into a fingerprint.
gostd::Result<Fingerprint> ParseFingerprint(std::string_view hex);

// The fallback resolver of the settings (the public resolver's address and DNS port, 5 s).
http::Resolver FallbackResolver();

}  // namespace tarvelon::vlib::certpinning
