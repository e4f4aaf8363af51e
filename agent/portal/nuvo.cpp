#include "agent/portal/nuvo.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/global/global.h"
#include "platform/foundation/base64.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/log/log.h"
#include "vlib/vlib/hashes.h"
#include "vlib/vlib/request.h"

namespace tarvelon::agent {

using gostd::Error;

int AddJitter(int low, int high) {
    if (low == high) return low;
    // One generator for the process, seeded once from the clock; callers on several threads share
    // it under a lock.
    static std::mutex mutex;
    static std::mt19937_64 generator(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    const std::int64_t span = static_cast<std::int64_t>(high) - low;
    if (span <= 0) return low;
    std::lock_guard lock(mutex);
    return low + static_cast<int>(std::uniform_int_distribution<std::int64_t>(0, span - 1)(generator));
}

namespace {

// HTTP's canonical form of a header name as Go writes it: the first letter and each letter after a
// hyphen upper-case, the rest lower-case ("AccountKeySha256" goes out as "Accountkeysha256").
std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

std::vector<std::string> splitURLs(const std::string& urls) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = urls.find(',', start);
        out.push_back(urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// What makes a URL unusable before it is sent: a control character (the URL parser's refusal).
bool hasControlCharacter(const std::string& url) {
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

}  // namespace

gostd::Result<bool> NuvoPhoneHome(const AgentConfigT& config, const NuvoClients& clients) {
    const std::string user = vlib::vlib::HexMD5HashOfBytes(config.HTTPUsername);
    const std::string password = vlib::vlib::HexMD5HashOfBytes(config.HTTPPassword);
    std::optional<vlib::http::Client> ownClient;
    std::optional<vlib::http::Client> ownFallback;
    const auto client = [&]() -> const vlib::http::Client& {
        if (clients.client) return *clients.client;
        if (!ownClient) ownClient.emplace(vlib::certpinning::NewHTTPClient(false, false));
        return *ownClient;
    };
    const auto fallback = [&]() -> const vlib::http::Client& {
        if (clients.fallback) return *clients.fallback;
        if (!ownFallback) ownFallback.emplace(vlib::certpinning::NewHTTPClient(false, true));
        return *ownFallback;
    };

    std::optional<Error> failure;
    for (const auto& url : splitURLs(config.NuvoUrl)) {
        if (failure) vlib::log::Warnf("%v", *failure);
        failure.reset();
        const auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kNuvoRequestLimit);
        vlib::log::Tracef("constructing request with %s timeout", gostd::formatDuration(kNuvoRequestLimit));
        if (hasControlCharacter(url)) {
            failure = gostd::Errorf(
                "unable to construct request: %v",
                Error("parse \"" + vlib::http::RedactedURL(url) + "\": net/url: invalid control character in URL"));
            vlib::log::Warnf("%v", *failure);
            cancel();
            continue;
        }
        vlib::http::Request request{.Method = "HEAD", .URL = url, .Context = &context};
        request.Headers.Set("Authorization", "Basic " + platform::foundation::base64Encode(user + ":" + password));
        request.Headers.Set(canonicalHeaderKey("AccountKeySha256"), config.AccountKeySha256);
        request.Headers.Set(canonicalHeaderKey("OrganizationKey"), config.OrganizationKey);
        // Unlike the portal's requests, a check-in reply has no body worth keeping.
        const vlib::vlib::BodyLimits limits{.keep = 0, .drain = 64 * 1024};
        auto reply = vlib::vlib::DoRequestWithClient(request, client(), limits);
        if (reply.Err && reply.Err->is(gostd::ErrorKind::dns)) {
            vlib::log::Warnf("%v", *reply.Err);
            reply = vlib::vlib::DoRequestWithClient(request, fallback(), limits);
        }
        cancel();
        if (reply.Err) {
            failure = *reply.Err;
            continue;
        }
        if (reply.StatusCode == 200) return true;
        if (reply.StatusCode == 404) return false;
        if (reply.StatusCode >= 500) {
            failure = gostd::Errorf("unable to %s %s: %d %s", "HEAD", vlib::http::RedactedURL(url), reply.StatusCode,
                                    std::string(gostd::StatusText(reply.StatusCode)));
        }
    }
    if (failure) return gostd::Unexpected(*failure);
    return false;
}

gostd::Result<bool> NuvoPhoneHome(const RunningConfigT& config, const NuvoClients& clients) {
    return NuvoPhoneHome(config.Config(), clients);
}

void NuvoThread(const RunningConfigT& config, const NuvoThreadHooks& hooks) {
    vlib::context::Sleeper& sleeper = hooks.sleeper ? *hooks.sleeper : vlib::context::systemSleeper();
    const auto pause = [&](std::chrono::seconds duration) {
        return !sleeper.Sleep(hooks.context, duration).has_value() && !hooks.context.Err();
    };
    (void)vlib::bugsnag::Panic("agent panic", "nuvo", [&] {
        if (!pause(kNuvoFirstWait)) return;
        std::chrono::seconds backoff{0};
        for (;;) {
            const int jitter = hooks.jitter ? hooks.jitter(0, 15) : AddJitter(0, 15);
            if (!pause(std::chrono::seconds(jitter))) return;
            // One consistent copy per check-in: the loop may change the record meanwhile.
            const AgentConfigT snapshot = config.Config();
            const auto pending = hooks.phoneHome ? hooks.phoneHome(snapshot) : NuvoPhoneHome(snapshot);
            if (!pending) {
                vlib::log::Warnf("%v", pending.error());
                backoff = std::min(backoff + kNuvoBackoffStep, kNuvoBackoffLimit);
            } else {
                backoff = std::chrono::seconds{0};
                if (*pending) {
                    vlib::log::Infof("triggering task processing due to nuvo check-in");
                    global::SetAcceleratedProcessing(true);
                    if (hooks.cancelSurvey) hooks.cancelSurvey();
                    if (hooks.trigger) {
                        hooks.trigger(surveyloop::kTasksOnly);
                    } else {
                        surveyloop::TriggerSurvey(surveyloop::kTasksOnly);
                    }
                }
            }
            if (!pause(backoff + std::chrono::seconds(snapshot.IntervalCheckNuvo))) return;
        }
    });
}

}  // namespace tarvelon::agent
