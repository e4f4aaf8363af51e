#include "vlib/blobstorage/blobstorage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "platform/foundation/base64.h"
#include "platform/gostd/duration.h"
#include "vlib/context/context.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"
#include "vlib/vlib/request.h"

namespace tarvelon::vlib::blobstorage {

namespace {

using gostd::Error;

constexpr auto kUploadTimeout = std::chrono::seconds(1800);
constexpr std::uint64_t kDrainLimit = std::uint64_t{1} << 30;
constexpr std::string_view kHashMismatch = "response header did not match the provided MD5 hash";

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The same checks as Go's url.Parse makes of the text that reaches a request; the text shown is the
// URL without its query, which carries the signature.
std::optional<Error> parseError(const std::string& text, const std::string& shown) {
    auto failed = [&](const std::string& why) { return Error("parse \"" + shown + "\": " + why); };
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return failed("net/url: invalid control character in URL");
    if (text.empty() || text[0] == ':') return failed("missing protocol scheme");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2])) {
            return failed("invalid URL escape \"" + text.substr(i, std::min<std::size_t>(3, text.size() - i)) + "\"");
        }
    }
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    const auto authorityEnd = text.find_first_of("/?#", schemeEnd + 3);
    std::string host = text.substr(
        schemeEnd + 3, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - schemeEnd - 3);
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    const auto bracket = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        const std::string port = host.substr(colon + 1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return failed("invalid port \"" + host.substr(colon) + "\" after host");
    }
    return std::nullopt;
}

std::string hostOf(const std::string& text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return {};
    const auto end = text.find_first_of("/?#", schemeEnd + 3);
    std::string host = text.substr(schemeEnd + 3, end == std::string::npos ? std::string::npos : end - schemeEnd - 3);
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.rfind(':'));
}

std::string md5Of(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(body.data(), body.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// Replaces every appearance of the full URL, and of its query, by the shortened URL.
std::string scrub(std::string text, const BlobStoreURL& url) {
    auto replaceAll = [&text](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replaceAll(url.url(), url.shortURL());
    if (const auto mark = url.url().find('?'); mark != std::string::npos) replaceAll(url.url().substr(mark), "");
    return text;
}

// A transport error that no retry can mend.
bool permanent(const Error& err) {
    const std::string& text = err.text();
    for (std::string_view mark : {"stopped after 10 redirects", "unsupported protocol scheme", "invalid header",
                                  "x509: ", "tls: failed to verify certificate", "cert does not match pinned"})
        if (text.find(mark) != std::string::npos) return true;
    return false;
}

bool retriedStatus(int status) {
    return status == 422 || status == 429 || status == 0 || (status >= 500 && status != 501);
}

std::optional<std::chrono::seconds> retryAfter(const http::Response& response) {
    if (response.StatusCode != 429 && response.StatusCode != 503) return std::nullopt;
    const std::string value = response.Headers.Get("Retry-After");
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace

struct UploadOptionAccess {
    static void contentType(BlobStoreURL& url, std::string value) { url.contentType_ = std::move(value); }
    static void noIntegrity(BlobStoreURL& url) { url.contentIntegrity_ = false; }
};

gostd::Result<BlobStoreURL> NewBlobStoreURL(const std::string& text) {
    BlobStoreURL url;
    url.url_ = text;
    url.shortURL_ = text.substr(0, text.find_first_of("?#"));
    if (auto err = parseError(text, url.shortURL_)) return gostd::Unexpected(*err);
    const std::string host = hostOf(text);
    const auto& current = settings::Get();
    const bool azure =
        (!current.azureBlobHostSuffix.empty() && host.find(current.azureBlobHostSuffix) != std::string::npos) ||
        (!current.ingestionHostName.empty() && host.find(current.ingestionHostName) != std::string::npos);
    url.blobType_ = azure ? "azure" : "s3";
    return url;
}

UploadOption WithContentType(std::string contentType) {
    return [contentType = std::move(contentType)](BlobStoreURL& url) {
        UploadOptionAccess::contentType(url, contentType);
    };
}

UploadOption WithoutContentIntegrity() {
    return [](BlobStoreURL& url) { UploadOptionAccess::noIntegrity(url); };
}

void BlobStoreURL::SetHeaders(http::Header& header, const std::string& md5Base64) const {
    if (blobType_ == "azure") header.Set("X-Ms-Blob-Type", "BlockBlob");
    if (contentIntegrity_) header.Set("Content-MD5", md5Base64);
    if (!contentType_.empty()) header.Set("Content-Type", contentType_);
}

std::optional<gostd::Error> BlobStoreURL::CheckHeaderHash(const http::Header* header, std::string_view md5) const {
    if (!contentIntegrity_ || header == nullptr) return std::nullopt;
    bool matched = false;
    if (blobType_ == "s3") {
        matched = header->Get("ETag").find(vlib::hexText(md5)) != std::string::npos;
    } else if (blobType_ == "azure") {
        matched = header->Get("Content-MD5").find(platform::foundation::base64Encode(md5)) != std::string::npos;
    }
    if (matched) return std::nullopt;
    return Error(std::string(kHashMismatch));
}

BlobStorageClient New(const std::vector<ClientOption>& options) {
    BlobStorageClient made;
    made.retryClient.fallbackDialer = vlib::FallbackDialer();
    for (const auto& option : options) option(made);
    return made;
}

std::optional<gostd::Error> BlobStorageClient::Put(const std::string& text, std::string_view body,
                                                   const std::vector<UploadOption>& options) {
    auto parsed = NewBlobStoreURL(text);
    if (!parsed) return parsed.error();
    BlobStoreURL url = std::move(*parsed);
    for (const auto& option : options) option(url);

    log::Trace("hashing request body");
    const std::string md5 = md5Of(body);
    const std::string md5Base64 = platform::foundation::base64Encode(md5);

    auto [ctx, cancel] = context::WithTimeout(context::Background(), kUploadTimeout);
    struct CancelAtExit {
        context::CancelFunc cancel;
        ~CancelAtExit() { cancel(); }
    } cancelAtExit{cancel};
    log::Tracef("constructing request with %s timeout", gostd::formatDuration(kUploadTimeout));

    // A view of the caller's buffer: every attempt sends it again without a copy.
    http::Request request{.Method = "PUT", .URL = url.url(), .Body = body, .Context = &ctx};
    log::Debugf("%s %s", request.Method, url.shortURL());
    request.Headers.Set("User-Agent", useragent::Get());
    url.SetHeaders(request.Headers, md5Base64);

    const std::string prefix = "unable to " + request.Method + " " + url.shortURL();
    auto& sleeper = retryClient.sleeper ? *retryClient.sleeper : context::systemSleeper();
    std::optional<http::Response> response;
    std::optional<Error> failure;
    int attempts = 0;
    for (int attempt = 0;; ++attempt) {
        attempts = attempt + 1;
        // The reply body is drained here, up to 1 GiB, so that the connection can be reused.
        std::uint64_t drained = 0;
        auto drain = [&drained](std::string_view chunk) {
            drained += chunk.size();
            return drained < kDrainLimit;
        };
        auto result = retryClient.client.Do(request, drain);
        bool retry = false;
        std::optional<std::chrono::seconds> named;
        if (result) {
            response = std::move(*result);
            failure.reset();
            retry = retriedStatus(response->StatusCode);
            named = retryAfter(*response);
        } else {
            response.reset();
            failure = result.error();
            if (failure->is(gostd::ErrorKind::dns) && !retryClient.onFallback) {
                // Names fail on this network: the remaining attempts resolve through the fallback.
                retryClient.client = http::Client(http::ClientOptions{.dialer = retryClient.fallbackDialer});
                retryClient.onFallback = true;
            }
            retry = !permanent(*failure);
        }
        if (auto err = ctx.Err()) {
            failure = *err;
            response.reset();
            break;
        }
        if (!retry) break;
        if (attempt >= retryClient.retryMax) {
            const std::string givingUp =
                request.Method + " " + url.shortURL() + " giving up after " + std::to_string(attempts) + " attempt(s)";
            if (failure) {
                const Error& inner = failure->causes().empty() ? *failure : failure->causes().front();
                failure = Error(givingUp + ": " + scrub(inner.text(), url), inner.kind(), {inner});
            } else {
                failure = Error(givingUp);
            }
            response.reset();
            break;
        }
        auto wait =
            named ? *named : std::min<std::chrono::seconds>(retryClient.waitMin * (1 << attempt), retryClient.waitMax);
        if (auto err = sleeper.Sleep(ctx, wait)) {
            failure = *err;
            response.reset();
            break;
        }
    }

    if (!response) {
        const Error& err = *failure;
        const Error& inner = err.causes().empty() || err.text().find(" giving up after ") != std::string::npos
                                 ? err
                                 : err.causes().front();
        return Error(prefix + ": " + scrub(inner.text(), url), inner.kind(), {inner});
    }

    log::Trace("draining response body");
    if (response->BodyError) log::Warnf("unable to drain response body: %s", scrub(response->BodyError->text(), url));
    log::Trace("closing response body");

    if (response->StatusCode >= 200 && response->StatusCode <= 299) return url.CheckHeaderHash(&response->Headers, md5);
    return Error(prefix + ": " + response->Status);
}

}  // namespace tarvelon::vlib::blobstorage
