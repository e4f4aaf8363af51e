#include "updater/manifests.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "updater/auth_url.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/log/log.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::updater::manifests {

namespace http = vlib::http;

namespace {

constexpr std::chrono::seconds kFetchLimit{60};
constexpr std::size_t kMaxManifestBytes = 32 * 1024;
constexpr std::uint64_t kDrainLimit = std::uint64_t{1} << 30;

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The failure a transport error wraps (its first cause), else the error itself.
const gostd::Error& innerCause(const gostd::Error& error) {
    return error.causes().empty() ? error : error.causes().front();
}

struct Fetched {
    http::Response response;
    std::string body;
};

// One GET under its own 60 s limit; the body is kept up to 32 KiB and drained up to 1 GiB more.
gostd::Result<Fetched> get(const http::Client& client, const std::string& url) {
    vlib::log::Tracef("constructing request with %s timeout", platform::gostd::formatDuration(kFetchLimit));
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kFetchLimit);
    http::Request request{.Method = "GET", .URL = url, .Context = &context};
    request.Headers.Set("User-Agent", vlib::useragent::Get());
    vlib::log::Debugf("%s %s", request.Method, maskedURL(url));
    Fetched fetched;
    bool draining = false;
    std::uint64_t drained = 0;
    auto response = client.Do(request, [&](std::string_view chunk) {
        if (!draining) {
            const std::size_t room = kMaxManifestBytes - fetched.body.size();
            fetched.body.append(chunk.substr(0, room));
            if (chunk.size() <= room) return true;
            vlib::log::Trace("draining response body");
            draining = true;
            chunk.remove_prefix(room);
        }
        drained += chunk.size();
        return drained <= kDrainLimit;
    });
    vlib::log::Trace("closing response body");
    cancel();
    if (!response) {
        return gostd::Unexpected(
            gostd::Errorf("unable to %s %s: %w", request.Method, maskedURL(url), innerCause(response.error())));
    }
    if (response->BodyError && response->StatusCode == 200) {
        return gostd::Unexpected(
            gostd::Errorf("unable to %s %s: %w", request.Method, maskedURL(url), innerCause(*response->BodyError)));
    }
    fetched.response = std::move(*response);
    return fetched;
}

}  // namespace

const gostd::Error& ErrForbidden() {
    static const gostd::Error forbidden("Forbidden");
    return forbidden;
}

gostd::Result<void> Manifest::Validate() const {
    if (URL.empty()) return gostd::Unexpected(gostd::Error("URL field cannot be empty"));
    if (SHA256Checksum.empty()) return gostd::Unexpected(gostd::Error("SHA256Checksum field cannot be empty"));
    if (auto parsed = ParsedURL::parse(URL); !parsed) {
        return gostd::Unexpected(gostd::Errorf("invalid URL field: %w", parsed.error()));
    }
    for (std::size_t i = 0; i < SHA256Checksum.size(); ++i) {
        const auto c = static_cast<unsigned char>(SHA256Checksum[i]);
        if (!std::isxdigit(c)) {
            // Go's hex texts: "encoding/hex: invalid byte: U+0067 'g'".
            char text[64];
            std::snprintf(text, sizeof text, "encoding/hex: invalid byte: U+%04X", c);
            std::string message = text;
            if (c >= 0x20 && c < 0x7f) message += std::string(" '") + static_cast<char>(c) + "'";
            return gostd::Unexpected(gostd::Errorf("invalid SHA256Checksum field: %w", gostd::Error(message)));
        }
    }
    if (SHA256Checksum.size() % 2 != 0) {
        return gostd::Unexpected(
            gostd::Errorf("invalid SHA256Checksum field: %w", gostd::Error("encoding/hex: odd length hex string")));
    }
    if (SHA256Checksum.size() / 2 != 32) {
        return gostd::Unexpected(
            gostd::Error(gostd::Sprintf("incorrect SHA256Checksum byte length: %d", SHA256Checksum.size() / 2)));
    }
    return {};
}

bool Manifest::VersionEquals(std::string_view other) const { return CompareVersionStrings(Version, other) == 0; }
bool Manifest::VersionGreaterThan(std::string_view other) const { return CompareVersionStrings(Version, other) > 0; }
bool Manifest::VersionLessThan(std::string_view other) const { return CompareVersionStrings(Version, other) < 0; }

FetchClients defaultFetchClients() {
    http::ClientOptions pinned = vlib::certpinning::NewHTTPClient(true, false).Options();
    pinned.followRedirects = false;
    http::ClientOptions redirect = vlib::certpinning::NewHTTPClient(false, false).Options();
    redirect.httpsOnly = true;
    return FetchClients{http::Client(std::move(pinned)), http::Client(std::move(redirect))};
}

gostd::Result<Manifest> FetchPortalManifest(const std::string& url) {
    return FetchPortalManifest(url, defaultFetchClients());
}

gostd::Result<Manifest> FetchPortalManifest(const std::string& url, const FetchClients& clients) {
    auto first = get(clients.pinned, url);
    if (!first) return gostd::Unexpected(first.error());
    const int status = first->response.StatusCode;
    if (status == 200) return parseManifestResponse(first->body);
    if (!isRedirectStatus(status)) return gostd::Unexpected(manifestHTTPError("GET", url, status));

    // The target may be another host (a content network): verified, but not pinned, and only
    // over https, since the digest it names decides what gets installed.
    const std::string location = first->response.Headers.Get("Location");
    auto target = ParsedURL::parse(location);
    if (!target || target->scheme != "https") {
        return gostd::Unexpected(
            gostd::Errorf("unable to %s %s: %w", "GET", maskedURL(location),
                          gostd::Error("redirect to \"" + maskedURL(location) + "\" refused: only https is followed")));
    }
    auto second = get(clients.redirect, location);
    if (!second) return gostd::Unexpected(second.error());
    if (second->response.StatusCode != 200) {
        return gostd::Unexpected(manifestHTTPError("GET", location, second->response.StatusCode));
    }
    return parseManifestResponse(second->body);
}

gostd::Result<Manifest> parseManifestResponse(std::string_view body) {
    body = body.substr(0, kMaxManifestBytes);
    vlib::log::Trace("parsing manifest");
    Manifest manifest;
    if (auto decoded = vlib::json::Unmarshal(body, manifest); !decoded) {
        return gostd::Unexpected(gostd::Errorf("unable to parse manifest: %w: %s", decoded.error(), body));
    }
    return manifest;
}

gostd::Error manifestHTTPError(const std::string& method, const std::string& url, int status) {
    if (status == 403) return gostd::Errorf("unable to %s %s: %d %w", method, maskedURL(url), status, ErrForbidden());
    return gostd::Error(
        gostd::Sprintf("unable to %s %s: %d %s", method, maskedURL(url), status, gostd::StatusText(status)));
}

std::string maskedURL(const std::string& url) {
    const auto mark = url.find('?');
    if (mark == std::string::npos) return url;
    std::string out = url.substr(0, mark + 1);
    std::size_t start = mark + 1;
    const std::size_t end = std::min(url.find('#', start), url.size());
    while (start <= end) {
        const std::size_t amp = std::min(url.find('&', start), end);
        std::string pair = url.substr(start, amp - start);
        if (pair.starts_with("auth=")) {
            // "<id>%3A<key>" (or with a plain colon): keep the id, hide the key.
            std::size_t colon = pair.find("%3A", 5);
            std::size_t skip = 3;
            if (colon == std::string::npos) colon = pair.find("%3a", 5);
            if (colon == std::string::npos) {
                colon = pair.find(':', 5);
                skip = 1;
            }
            pair = colon == std::string::npos ? "auth=[REDACTED]" : pair.substr(0, colon + skip) + "[REDACTED]";
        }
        out += pair;
        if (amp < end) out += "&";
        start = amp + 1;
    }
    return out + url.substr(end);
}

std::vector<versionComponent> parseVersionComponents(std::string_view version) {
    std::vector<versionComponent> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        // The leading run of decimal digits of any script.
        std::int32_t at = 0;
        const auto length = static_cast<std::int32_t>(part.size());
        while (at < length) {
            std::int32_t next = at;
            UChar32 c = 0;
            U8_NEXT(part.data(), next, length, c);
            if (c < 0 || u_charType(c) != U_DECIMAL_DIGIT_NUMBER) break;
            at = next;
        }
        const std::string_view digits = part.substr(0, static_cast<std::size_t>(at));
        versionComponent component;
        std::uint32_t number = 0;
        const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (!digits.empty() && failure == std::errc() && end == digits.data() + digits.size()) {
            component.version = number;
            component.tag = std::string(part.substr(digits.size()));
        } else {
            component.tag = std::string(part);
        }
        components.push_back(std::move(component));
        if (dot == version.size()) break;
        start = dot + 1;
    }
    return components;
}

int compareVersionComponents(const std::vector<versionComponent>& left, const std::vector<versionComponent>& right) {
    const versionComponent missing;
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const auto& a = i < left.size() ? left[i] : missing;
        const auto& b = i < right.size() ? right[i] : missing;
        if (a.version != b.version) return a.version < b.version ? -1 : 1;
        if (a.tag.empty() && b.tag.empty()) continue;
        // A release ranks above a tagged build of the same number.
        if (a.tag.empty()) return 1;
        if (b.tag.empty()) return -1;
        if (a.tag != b.tag) return a.tag < b.tag ? -1 : 1;
    }
    return 0;
}

int CompareVersionStrings(std::string_view left, std::string_view right) {
    return compareVersionComponents(parseVersionComponents(left), parseVersionComponents(right));
}

}  // namespace tarvelon::updater::manifests
