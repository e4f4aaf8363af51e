#pragma once

// Certificates for TLS tests, made with the OpenSSL API at run time: a root authority, an
// intermediate authority it signs, and a leaf the intermediate signs for 127.0.0.1 and a test host
// name. Nothing is read from or kept in the tree, so no key ever expires in the repository.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvelon::testing {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// One certificate with its private key.
struct IssuedCertificate {
    X509Ptr certificate;
    KeyPtr key;

    std::string pem() const;
    std::string keyPem() const;
    // SHA-256 over the DER SubjectPublicKeyInfo: what a pin names.
    std::array<std::uint8_t, 32> publicKeyDigest() const;
    // The subject in its RFC 2253 text ("CN=Tarvelon Test Leaf,O=Tarvelon Test").
    std::string subjectText() const;
};

class CertChain {
public:
    // The host name the leaf carries beside the address 127.0.0.1.
    static constexpr const char* kHostName = "portal.tarvelon.test";

    // `label` goes into every subject, so that two chains have different names.
    explicit CertChain(const std::string& label = "Tarvelon Test");

    const IssuedCertificate& root() const { return root_; }
    const IssuedCertificate& intermediate() const { return intermediate_; }
    const IssuedCertificate& leaf() const { return leaf_; }

    // The root alone in PEM: the trust store of a client.
    std::string rootPem() const { return root_.pem(); }

private:
    IssuedCertificate root_;
    IssuedCertificate intermediate_;
    IssuedCertificate leaf_;
};

}  // namespace tarvelon::testing
