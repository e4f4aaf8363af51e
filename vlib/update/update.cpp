#include "vlib/update/update.h"

#include <algorithm>
#include <random>

#include "platform/foundation/base64.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/http_status.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/vlib/request.h"

namespace tarvelon::vlib::update {

namespace {

using gostd::Error;

constexpr auto kRequestTimeout = std::chrono::seconds(300);
constexpr auto kMinimumPause = std::chrono::seconds(60);
constexpr int kMaximumExtraPauseSeconds = 240;
// The body text that a parse error carries: a reply may be up to 1 GiB, and a log line holding it
// all would be refused and lost.
constexpr std::size_t kBodyInErrorLimit = 4096;

struct Outcome {
    std::vector<Manifest> manifests;
    std::optional<Error> err;
};

std::optional<Error> validate(std::uint32_t agentID, const std::string& apiKey, const Versions& versions) {
    log::Trace("validating update request");
    if (agentID == 0) return Error("unable to validate update request: missing agent ID");
    if (apiKey.empty()) return Error("unable to validate update request: missing API key");
    if (versions.empty()) return Error("unable to validate update request: missing versions");
    return std::nullopt;
}

bool queryUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (queryUnreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

// The endpoint with its query replaced (a fragment is never sent).
std::string withQuery(const std::string& url, const Versions& versions) {
    std::vector<std::pair<std::string, std::string>> values{{"platform", "darwin"}, {"arch", "amd64"}};
    for (const auto& [service, version] : versions) values.emplace_back(service, version);
    const auto end = url.find_first_of("?#");
    return url.substr(0, end) + "?" + encodeQuery(values);
}

bool retryable(const Error& err) {
    return err.is(gostd::ErrorKind::eof) || err.is(gostd::ErrorKind::unexpectedEOF) ||
           err.text().find("unexpected end of JSON input") != std::string::npos;
}

std::string bodyForError(const std::string& body) {
    if (body.size() <= kBodyInErrorLimit) return body;
    return body.substr(0, kBodyInErrorLimit) + "...";
}

Outcome requestOnce(const std::string& method, const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                    const Versions& versions) {
    // Made afresh for each request, so that no connection outlives it.
    const http::Client client = certpinning::NewHTTPClient(true, false);
    const http::Client fallback = certpinning::NewHTTPClient(true, true);

    auto [ctx, cancel] = context::WithTimeout(context::Background(), kRequestTimeout);
    log::Tracef("constructing request with %s timeout", gostd::formatDuration(kRequestTimeout));
    if (auto err = unconstructibleURL(url)) {
        cancel();
        return {{}, err};
    }
    const std::string target = withQuery(url, versions);
    http::Request request{.Method = method, .URL = target, .Body = std::string_view(), .Context = &ctx};
    request.Headers.Set("Authorization",
                        "Basic " + platform::foundation::base64Encode(std::to_string(agentID) + ":" + apiKey));

    auto reply = vlib::DoRequestWithClient(request, client);
    if (reply.Err && reply.Err->is(gostd::ErrorKind::dns)) reply = vlib::DoRequestWithClient(request, fallback);
    cancel();

    if (reply.Err) return {{}, reply.Err};
    if (reply.StatusCode == 204) return {};
    if (reply.StatusCode == 200) {
        log::Trace("parsing update response");
        std::vector<Manifest> manifests;
        if (auto decoded = json::Unmarshal(reply.Body, manifests); !decoded) {
            return {
                {},
                Error("unable to parse update response: " + decoded.error().text() + ": " + bodyForError(reply.Body),
                      gostd::ErrorKind::other, {decoded.error()})};
        }
        return {std::move(manifests), std::nullopt};
    }
    return {{},
            Error("unable to " + method + " " + http::RedactedURL(target) + ": " + std::to_string(reply.StatusCode) +
                  " " + std::string(gostd::StatusText(reply.StatusCode)))};
}

int drawUniform() {
    static thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<int>(0, kMaximumExtraPauseSeconds)(engine);
}

Outcome request(const std::string& method, const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                const Versions& versions, const RetryPause& pause) {
    auto outcome = requestOnce(method, url, agentID, apiKey, versions);
    if (!outcome.err || !retryable(*outcome.err)) return outcome;

    const int extra = pause.drawSeconds ? std::clamp(pause.drawSeconds(), 0, kMaximumExtraPauseSeconds) : drawUniform();
    const auto wait = kMinimumPause + std::chrono::seconds(extra);
    log::Warnf("retrying update request in %s: %s", gostd::formatDuration(wait), outcome.err->text());
    auto& sleeper = pause.sleeper ? *pause.sleeper : context::systemSleeper();
    sleeper.Sleep(context::Background(), wait);
    return requestOnce(method, url, agentID, apiKey, versions);
}

}  // namespace

std::optional<gostd::Error> unconstructibleURL(const std::string& url) {
    const bool control =
        std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (!control) return std::nullopt;
    return Error("unable to construct request: net/url: invalid control character in URL");
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::pair<std::string, std::string>> sorted(values);
    // Stable: the values of one name keep the order in which they were added.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : sorted) {
        if (!out.empty()) out += '&';
        out += queryEscape(name) + "=" + queryEscape(value);
    }
    return out;
}

gostd::Result<std::vector<Manifest>> Check(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                           const Versions& versions, const RetryPause& pause) {
    log::Info("checking for updates");
    auto wrapped = [](const Error& err) { return gostd::Unexpected(gostd::wrap(err, "unable to check for updates")); };
    if (auto err = validate(agentID, apiKey, versions)) return wrapped(*err);
    auto outcome = request("GET", url, agentID, apiKey, versions, pause);
    if (outcome.err) return wrapped(*outcome.err);
    log::Info(outcome.manifests.empty() ? "no update available" : "update available");
    return std::move(outcome.manifests);
}

std::optional<gostd::Error> Confirm(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                    const Versions& versions, const RetryPause& pause) {
    log::Info("confirming update status");
    if (auto err = validate(agentID, apiKey, versions)) return gostd::wrap(*err, "unable to confirm update status");
    auto outcome = request("PUT", url, agentID, apiKey, versions, pause);
    if (outcome.err) return gostd::wrap(*outcome.err, "unable to confirm update status");
    return std::nullopt;
}

}  // namespace tarvelon::vlib::update
