#include "agent/tasks/evidence/network_diagnostic_task.h"

#include <cctype>
#include <optional>

#include "agent/config/agent_config.h"
#include "agent/host/firewall.h"
#include "agent/portal/portal_request.h"
#include "platform/foundation/base64.h"
#include "platform/gostd/format.h"
#include "platform/gostd/quote.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/request.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace context = vlib::context;
using gostd::Error;
using gostd::Result;

namespace {

std::string lowerASCII(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Scheme, host and port of an absolute URL (lower-cased; the scheme's port when none is given).
struct urlOrigin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const urlOrigin&) const = default;
};

std::optional<urlOrigin> originOf(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || schemeEnd == 0) return std::nullopt;
    urlOrigin origin;
    origin.scheme = lowerASCII(url.substr(0, schemeEnd));
    const auto start = schemeEnd + 3;
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        origin.port = authority.substr(colon + 1);
    }
    if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : origin.scheme == "http" ? "80" : "";
    origin.host = lowerASCII(host);
    if (origin.host.empty()) return std::nullopt;
    return origin;
}

// Go's http.NewRequest refuses a URL it cannot parse; control characters are what reaches it here.
std::optional<Error> requestError(const std::string& url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return Error("parse " + platform::gostd::Quote(url) + ": net/url: invalid control character in URL");
        }
    }
    return std::nullopt;
}

}  // namespace

bool networkDiagnosticAuthenticates(const std::string& url, const std::string& apiURL) {
    if (url.find("api/v1") == std::string::npos) return false;
    const auto target = originOf(url);
    const auto api = originOf(apiURL);
    return target && api && target->scheme == "https" && *target == *api;
}

std::pair<bool, std::string> VerifyURLConnect(const RunningConfigT& config, const std::string& url, bool pinned,
                                              bool authenticated, const NetworkDiagnosticTools& tools) {
    const auto client = vlib::certpinning::NewHTTPClient(pinned, false);
    context::Sleeper& sleeper = tools.sleeper != nullptr ? *tools.sleeper : context::systemSleeper();
    const auto agentConfig = config.Config();
    for (int attempt = 1; attempt <= kRequestAttempts; ++attempt) {
        if (attempt > 1) sleeper.Sleep(context::Background(), kRetryPause);
        if (auto failure = requestError(url)) return {false, gostd::Sprintf("Failed to create request: %v", *failure)};
        auto [deadline, cancel] = context::WithTimeout(context::Background(), tools.attemptTimeout);
        vlib::http::Request request{.Method = "GET", .URL = url, .Context = &deadline};
        if (authenticated) {
            request.Headers.Set("Authorization",
                                "Basic " + platform::foundation::base64Encode(agentConfig.HTTPUsername + ":" +
                                                                              agentConfig.HTTPPassword));
            request.Headers.Set("Content-Type", "application/json");
        }
        const auto reply = vlib::vlib::DoRequestWithClient(std::move(request), client);
        cancel();
        if (reply.Err) {
            if (reply.Err->is(gostd::ErrorKind::timeout)) continue;
            return {false, gostd::Sprintf("Request failed error: %v", *reply.Err)};
        }
        if (reply.StatusCode >= 200 && reply.StatusCode <= 299) {
            return {true, gostd::Sprintf("Successfully connected HttpStatus: %d", reply.StatusCode)};
        }
        return {false, gostd::Sprintf("Unexpected HTTP status: %d", reply.StatusCode)};
    }
    return {false, gostd::Sprintf("request timedout after trying %d times", kRequestAttempts)};
}

networkDiagnosticResult runNetworkDiagnostic(const RunningConfigT& config, const std::vector<std::string>& urls,
                                             const NetworkDiagnosticTools& tools) {
    networkDiagnosticResult result;
    const auto [resolved, dnsError] = tools.checkDNS ? tools.checkDNS() : CheckPublicDNS(context::Background());
    result.DnsTest = {resolved, dnsError};
    const auto [pinnedOK, pinnedMessage] =
        VerifyURLConnect(config, vlib::settings::Get().makerWebURL, true, false, tools);
    result.CertTest = {pinnedOK, pinnedMessage};
    const std::string apiURL = config.Config().APIUrl;
    for (const auto& url : urls) {
        const auto [ok, message] =
            VerifyURLConnect(config, url, false, networkDiagnosticAuthenticates(url, apiURL), tools);
        result.ServicesTest.push_back({url, ok, message});
    }
    return result;
}

networkDiagnosticTask::networkDiagnosticTask(TaskT task, NetworkDiagnosticTools tools)
    : task_(std::move(task)), tools_(std::move(tools)) {}

Result<void> networkDiagnosticTask::Process(RunningConfigT& config) {
    networkDiagnosticTaskParams params;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task_.Params.bytes));
    }
    vlib::log::Trace("validating task parameters");
    if (params.Urls.empty()) return gostd::Unexpected(Error("unable to validate task parameters: missing test urls"));
    return task_.SetResults(runNetworkDiagnostic(config, params.Urls, tools_));
}

void addNetworkDiagnosticTask(TaskFactories& factories) {
    factories.platform["network_diagnostic"] = [](TaskT task) {
        return std::make_shared<networkDiagnosticTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
