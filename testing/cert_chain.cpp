#include "testing/cert_chain.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tarvelon::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

KeyPtr makeKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Issues a certificate for `subject`; a null issuer makes it self-signed.
IssuedCertificate issue(const std::string& commonName, const std::string& organization, const IssuedCertificate* issuer,
                        bool authority, const std::string& subjectAltName) {
    IssuedCertificate result;
    result.key = makeKey();
    result.certificate.reset(X509_new());
    X509* certificate = result.certificate.get();
    check(X509_set_version(certificate, 2) == 1, "version");

    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);

    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, result.key.get());

    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organization.c_str()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509* issuerCertificate = issuer ? issuer->certificate.get() : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));

    addExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
    if (issuer) addExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
    if (authority) {
        addExtension(certificate, issuerCertificate, NID_basic_constraints,
                     issuer ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate, issuerCertificate, NID_ext_key_usage, "serverAuth");
        addExtension(certificate, issuerCertificate, NID_subject_alt_name, subjectAltName.c_str());
    }
    EVP_PKEY* signingKey = issuer ? issuer->key.get() : result.key.get();
    check(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "signature");
    return result;
}

}  // namespace

std::string IssuedCertificate::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate.get());
    return bioText(bio);
}

std::string IssuedCertificate::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

std::array<std::uint8_t, 32> IssuedCertificate::publicKeyDigest() const {
    unsigned char* der = nullptr;
    int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &der);
    check(size > 0, "public key encoding");
    std::array<std::uint8_t, 32> digest{};
    SHA256(der, static_cast<std::size_t>(size), digest.data());
    OPENSSL_free(der);
    return digest;
}

std::string IssuedCertificate::subjectText() const {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(certificate.get()), 0, XN_FLAG_RFC2253);
    return bioText(bio);
}

CertChain::CertChain(const std::string& label)
    : root_(issue(label + " Root", label, nullptr, true, {})),
      intermediate_(issue(label + " Intermediate", label, &root_, true, {})),
      leaf_(issue(label + " Leaf", label, &intermediate_, false, std::string("DNS:") + kHostName + ",IP:127.0.0.1")) {}

}  // namespace tarvelon::testing
