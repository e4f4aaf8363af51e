#include "vlib/certpinning/certpinning.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <chrono>

#include "vlib/http/fallback_resolver.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::certpinning {
namespace {

using gostd::Error;

// The fallback dial's limit for the connection and its handshake.
constexpr std::chrono::seconds kFallbackConnectLimit{5};
// Without pinning: the platform's dial limit (30 s) plus its handshake limit (30 s). curl's connect
// limit covers both.
constexpr std::chrono::seconds kUnpinnedConnectLimit{60};

std::string nameText(X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string entryValue(X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (size < 0) return {};
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(size));
    OPENSSL_free(utf8);
    return value;
}

// The platform's `%+v` of a certificate name record.
std::string nameRecord(X509_NAME* name) {
    struct Field {
        const char* label;
        int nid;
        std::vector<std::string> values;
    };
    std::vector<Field> fields = {{"Country", NID_countryName, {}},
                                 {"Organization", NID_organizationName, {}},
                                 {"OrganizationalUnit", NID_organizationalUnitName, {}},
                                 {"Locality", NID_localityName, {}},
                                 {"Province", NID_stateOrProvinceName, {}},
                                 {"StreetAddress", NID_streetAddress, {}},
                                 {"PostalCode", NID_postalCode, {}}};
    std::string serialNumber, commonName, names;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        int nid = OBJ_obj2nid(object);
        std::string value = entryValue(entry);
        for (Field& field : fields) {
            if (field.nid == nid) field.values.push_back(value);
        }
        if (nid == NID_serialNumber) serialNumber = value;
        if (nid == NID_commonName) commonName = value;
        char oid[80] = {};
        OBJ_obj2txt(oid, sizeof oid, object, 1);
        names += std::string(names.empty() ? "" : " ") + "{Type:" + oid + " Value:" + value + "}";
    }
    std::string record = "{";
    for (const Field& field : fields) {
        record += std::string(field.label) + ":[";
        for (std::size_t i = 0; i < field.values.size(); ++i) record += (i ? " " : "") + field.values[i];
        record += "] ";
    }
    record += "SerialNumber:" + serialNumber + " CommonName:" + commonName + " Names:[" + names + "] ExtraNames:[]}";
    return record;
}

std::vector<std::uint8_t> publicKeyInfo(X509* certificate) {
    unsigned char* der = nullptr;
    int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (size <= 0) return {};
    std::vector<std::uint8_t> bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

// `%+v` of a byte list: "[48 89 ...]".
std::string decimalBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? " " : "") + std::to_string(bytes[i]);
    return text + "]";
}

// `%#v` of a byte list: "[]byte{0xb, 0x9f, ...}".
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text = "[]byte{";
    char digits[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        snprintf(digits, sizeof digits, "0x%x", bytes[i]);
        text += (i ? ", " : "") + std::string(digits);
    }
    return text + "}";
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? std::string(separator) : "") + texts[i];
    return joined;
}

// Compares the presented certificates, in the order sent, with every pinned fingerprint.
std::optional<Error> checkPins(const std::vector<Fingerprint>& fingerprints, CertificatePinningTracer& tracer,
                               const std::vector<X509*>& presented) {
    std::vector<std::string> issuers, subjects;
    for (X509* certificate : presented) {
        std::vector<std::uint8_t> keyInfo = publicKeyInfo(certificate);
        Fingerprint computed(SHA256_DIGEST_LENGTH);
        SHA256(keyInfo.data(), keyInfo.size(), computed.data());
        for (const Fingerprint& pinned : fingerprints) {
            issuers.push_back(nameText(X509_get_issuer_name(certificate)));
            subjects.push_back(nameText(X509_get_subject_name(certificate)));
            tracer.TraceCertificate(certificate, computed, pinned);
            if (computed == pinned) {
                tracer.TraceMatch(certificate);
                return std::nullopt;
            }
        }
    }
    return tracer.TraceNotFound(ErrCertNotPinned(), issuers, subjects);
}

}  // namespace

const Error& ErrCertNotPinned() {
    static const Error error("cert does not match pinned fingerprint");
    return error;
}

void defaultTracer::TraceCertificate(X509* certificate, const Fingerprint& computed, const Fingerprint& pinned) {
    log::Tracef("subject: %s\n", nameRecord(X509_get_subject_name(certificate)));
    log::Tracef("public key info: %s\n", decimalBytes(publicKeyInfo(certificate)));
    log::Tracef("sha256 hash: %s\n", hexBytes(computed));
    log::Tracef("pinned hash %s\n", hexBytes(pinned));
}

void defaultTracer::TraceMatch(X509*) { log::Trace("pinned key found"); }

Error defaultTracer::TraceNotFound(const Error& pinError, const std::vector<std::string>& issuers,
                                   const std::vector<std::string>& subjects) {
    return Error(pinError.text() + "; issuer: " + join(issuers, ":") + "; subject: " + join(subjects, ":"),
                 gostd::ErrorKind::other, {pinError});
}

gostd::Result<Fingerprint> ParseFingerprint(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() != 2 * SHA256_DIGEST_LENGTH) {
        return gostd::Unexpected(Error("invalid pinned fingerprint: want 64 hexadecimal digits"));
    }
    Fingerprint fingerprint;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = digit(hex[i]), low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return gostd::Unexpected(Error("invalid pinned fingerprint: not hexadecimal"));
        fingerprint.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return fingerprint;
}

http::Resolver FallbackResolver() {
    const settings::Settings& current = settings::Get();
    const std::string& address = current.publicResolverAddress;
    std::string server = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                         std::to_string(current.publicResolverDNSPort);
    return http::NewFallbackResolver(server, std::chrono::seconds(5));
}

http::Dialer NewDialerWithOptions(DialerOptions options, bool fallback) {
    http::Dialer dialer;
    dialer.caBundle = options.TLSConfig.CABundle;
    if (fallback) {
        dialer.resolve = FallbackResolver();
        dialer.connectTimeout = kFallbackConnectLimit;
    }
    std::shared_ptr<CertificatePinningTracer> tracer =
        options.Tracer ? options.Tracer : std::make_shared<dummyTracer>();
    dialer.peerCheck = [fingerprints = std::move(options.Fingerprints), tracer](const std::vector<X509*>& presented) {
        return checkPins(fingerprints, *tracer, presented);
    };
    return dialer;
}

http::Client NewHTTPClient(bool pinned, bool fallback) {
    const settings::Settings& current = settings::Get();
    http::ClientOptions options;
    if (pinned) {
        DialerOptions dialerOptions;
        dialerOptions.TLSConfig.CABundle = current.trustedCertificates;
        // A fingerprint that does not parse pins nothing, so every pinned connection fails closed.
        if (auto fingerprint = ParseFingerprint(current.pinnedFingerprint)) {
            dialerOptions.Fingerprints.push_back(*fingerprint);
        } else {
            log::Errorf("unable to read the pinned fingerprint: %v", fingerprint.error());
        }
        dialerOptions.Tracer = std::make_shared<defaultTracer>();
        options.dialer = NewDialerWithOptions(std::move(dialerOptions), fallback);
        options.proxyFromEnvironment = false;
    } else {
        options.dialer.caBundle = current.trustedCertificates;
        options.dialer.connectTimeout = kUnpinnedConnectLimit;
        if (fallback) options.dialer.resolve = FallbackResolver();
        options.proxyFromEnvironment = true;
    }
    return http::Client(std::move(options));
}

}  // namespace tarvelon::vlib::certpinning
