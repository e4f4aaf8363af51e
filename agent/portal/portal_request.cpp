#include "agent/portal/portal_request.h"

#include <algorithm>
#include <vector>

#include "agent/disable/disable.h"
#include "agent/portal/lower.h"
#include "platform/foundation/base64.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "platform/gostd/quote.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"
#include "vlib/vlib/request.h"

namespace tarvelon::agent {

namespace certpinning = vlib::certpinning;
namespace context = vlib::context;
namespace http = vlib::http;
namespace log = vlib::log;
namespace json = vlib::json;
using gostd::Error;
using gostd::Result;

namespace {

// One method's row of the request table.
struct Method {
    const char* name;
    std::chrono::seconds pause;
    std::chrono::seconds timeout;
    int success;
};
constexpr Method kGet{"GET", kRetryPause, kShortRequestTimeout, 200};
constexpr Method kPost{"POST", kRetryPause, kLongRequestTimeout, 201};
constexpr Method kPut{"PUT", kRetryPause, kLongRequestTimeout, 200};
constexpr Method kDelete{"DELETE", kDeleteRetryPause, kShortRequestTimeout, 200};

struct Send {
    const Method& method;
    std::optional<std::string_view> body{};
    std::optional<std::string> contentType{};
    const std::optional<http::Header>* headers = nullptr;
    bool basicAuth = false;
    bool pinned = true;
    const QuerySource* query = nullptr;
};

struct Exchange {
    int status = 0;
    std::string body;
    std::string url;  // as sent
    gostd::Time before;
    gostd::Time after;
};

const Error& markerOfHTTPError() {
    static const Error marker("unexpected HTTP status");
    return marker;
}

bool secureScheme(const std::string& url) { return toLower(url.substr(0, 8)) == "https://"; }

std::optional<Error> checkConstructible(const std::string& url) {
    const bool control =
        std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (!control) return std::nullopt;
    return gostd::Errorf("unable to construct request: %w",
                         Error("parse " + gostd::Quote(url) + ": net/url: invalid control character in URL"));
}

std::string withQuery(const std::string& url, const std::string& query) {
    std::string base = url.substr(0, url.find_first_of("?#"));
    if (!query.empty()) base += "?" + query;
    return base;
}

Result<Exchange> perform(PortalRequest& record, const Send& send) {
    const std::string method = send.method.name;
    if (!record.AllowHttp && !secureScheme(record.URL)) {
        return gostd::Unexpected(gostd::Errorf("unable to %s %s: insecure request", method, record.URL));
    }
    const http::Client client = certpinning::NewHTTPClient(send.pinned, false);
    std::optional<http::Client> fallback;
    context::Sleeper& sleeper = record.Sleeper ? *record.Sleeper : context::systemSleeper();
    const std::string url = send.query ? withQuery(record.URL, send.query->queryParams()) : record.URL;

    std::optional<Error> last;
    for (int attempt = 1; attempt <= kRequestAttempts; ++attempt) {
        if (last) {
            log::Warn(last->text());
            sleeper.Sleep(context::Background(), send.method.pause);
        }
        record.Attempt = attempt;
        auto [ctx, cancel] = context::WithTimeout(context::Background(), send.method.timeout);
        log::Tracef("constructing request with %s timeout", gostd::formatDuration(send.method.timeout));
        if (auto err = checkConstructible(url)) {
            cancel();
            last = *err;
            continue;
        }
        http::Request request{.Method = method, .URL = url, .Body = send.body, .Context = &ctx};
        if (send.contentType) request.Headers.Set("Content-Type", *send.contentType);
        if (send.headers && send.headers->has_value()) request.Headers = **send.headers;
        if (send.basicAuth) {
            request.Headers.Set("Authorization", "Basic " + platform::foundation::base64Encode(record.HTTPUser + ":" +
                                                                                               record.HTTPPassword));
        }

        Exchange exchange;
        exchange.before = gostd::Time::now();
        auto reply = vlib::vlib::DoRequestWithClient(request, client);
        if (reply.Err && reply.Err->is(gostd::ErrorKind::dns)) {
            log::Warn(reply.Err->text());
            if (!fallback) fallback.emplace(certpinning::NewHTTPClient(true, true));
            auto second = vlib::vlib::DoRequestWithClient(request, *fallback);
            if (second.Err && second.Err->is(gostd::ErrorKind::dns)) {
                cancel();
                return gostd::Unexpected(*second.Err);
            }
            // Any other failure of the second send leaves the first one as the attempt's failure.
            if (!second.Err) reply = std::move(second);
        }
        exchange.after = gostd::Time::now();
        cancel();
        if (reply.Err) {
            last = *reply.Err;
            continue;
        }
        exchange.status = reply.StatusCode;
        exchange.body = std::move(reply.Body);
        exchange.url = url;
        return exchange;
    }
    return gostd::Unexpected(*last);
}

Result<MeteredReply> expect(const Result<Exchange>& exchange, const Method& method) {
    if (!exchange) return gostd::Unexpected(exchange.error());
    if (exchange->status != method.success) {
        return gostd::Unexpected(HTTPError{method.name, exchange->url, exchange->status}.toError());
    }
    return MeteredReply{exchange->body, exchange->before, exchange->after};
}

Result<std::string> bodyOf(Result<MeteredReply> reply) {
    if (!reply) return gostd::Unexpected(reply.error());
    return std::move(reply->Body);
}

struct RegistrationErrorBody {
    std::string Type;
    std::vector<std::string> Messages;
    static constexpr auto jsonFields() {
        return json::fields(&RegistrationErrorBody::Type, "type", &RegistrationErrorBody::Messages, "messages");
    }
};
struct RegistrationError {
    RegistrationErrorBody Error;
    static constexpr auto jsonFields() { return json::fields(&RegistrationError::Error, "error"); }
};

}  // namespace

Result<MeteredReply> GetRequestT::GetRequestWithMetrics() {
    return expect(perform(*this, {.method = kGet, .basicAuth = true, .query = Query}), kGet);
}

Result<std::string> GetRequestT::GetRequest() { return bodyOf(GetRequestWithMetrics()); }

Result<std::string> PostRequestT::PostRequest(std::string_view body, bool authenticate) {
    auto exchange =
        perform(*this, {.method = kPost, .body = body, .contentType = "application/json", .basicAuth = authenticate});
    if (!exchange) return gostd::Unexpected(exchange.error());
    if (exchange->status != kPost.success) {
        PostRequestT sent = *this;
        sent.URL = exchange->url;
        return gostd::Unexpected(getResponseError(sent, Operation, exchange->status, exchange->body));
    }
    return std::move(exchange->body);
}

Result<MeteredReply> PutRequestT::PutRequestWithMetrics(std::string_view body, bool pinned,
                                                        const std::optional<http::Header>& headers) {
    return expect(
        perform(*this,
                {.method = kPut, .body = body, .headers = &headers, .basicAuth = UseBasicAuth, .pinned = pinned}),
        kPut);
}

Result<std::string> PutRequestT::PutRequest(std::string_view body, bool pinned,
                                            const std::optional<http::Header>& headers) {
    return bodyOf(PutRequestWithMetrics(body, pinned, headers));
}

Result<std::string> DeleteRequestT::DeleteRequest(std::string_view body) {
    return bodyOf(
        expect(perform(*this, {.method = kDelete, .body = body, .contentType = "application/json", .basicAuth = true}),
               kDelete));
}

std::string HTTPError::Error() const {
    return "unable to " + Method + " " + http::RedactedURL(URL) + ": " + gostd::statusLine(StatusCode);
}

gostd::Error HTTPError::toError() const {
    return gostd::Error(Error(), gostd::ErrorKind::other, {markerOfHTTPError()});
}

std::optional<HTTPError> AsHTTPError(const gostd::Error& err) {
    // Our link: one cause, the marker itself.
    const bool marked = err.causes().size() == 1 && err.causes().front().causes().empty() &&
                        err.causes().front().is(markerOfHTTPError());
    if (marked) {
        // The text is ours: "unable to <method> <url>: <code> <reason>"; the method has no blank and
        // the status line is the last ": " whose rest is a status line.
        const std::string& text = err.text();
        const std::string prefix = "unable to ";
        const auto methodEnd = text.find(' ', prefix.size());
        for (auto colon = text.rfind(": "); colon != std::string::npos && colon > methodEnd;
             colon = colon == 0 ? std::string::npos : text.rfind(": ", colon - 1)) {
            const std::string rest = text.substr(colon + 2);
            const auto blank = rest.find(' ');
            int code = 0;
            try {
                code = std::stoi(rest.substr(0, blank));
            } catch (...) {
                continue;
            }
            if (gostd::statusLine(code) != rest) continue;
            return HTTPError{text.substr(prefix.size(), methodEnd - prefix.size()),
                             text.substr(methodEnd + 1, colon - methodEnd - 1), code};
        }
    }
    for (const auto& cause : err.causes()) {
        if (auto found = AsHTTPError(cause)) return found;
    }
    return std::nullopt;
}

gostd::Error getResponseError(const PostRequestT& request, const std::string& operation, int status,
                              const std::string& body) {
    if (auto refused = getRegisterError(operation, status, body)) {
        return disable::Error(gostd::Errorf("unable to register agent: %w", *refused));
    }
    return HTTPError{"POST", request.URL, status}.toError();
}

std::optional<gostd::Error> getRegisterError(const std::string& operation, int status, const std::string& body) {
    if (operation != "register" || status != 400 || body.empty()) return std::nullopt;
    log::Trace("parsing registration error");
    RegistrationError parsed;
    if (auto decoded = json::Unmarshal(body, parsed); !decoded) {
        log::Warnf("unable to parse registration error: %v: %s", decoded.error(), bodyForText(body));
        return std::nullopt;
    }
    if (parsed.Error.Type != "invalid_request_error") return std::nullopt;
    static constexpr std::string_view kRefusals[] = {"Failed to create organization with key",
                                                     "Invalid account secret key",
                                                     "Account status prevents registering new agents"};
    for (const auto& message : parsed.Error.Messages) {
        for (const auto refusal : kRefusals) {
            if (message.rfind(refusal, 0) == 0) return disable::Error(gostd::Error(toLower(message)));
        }
    }
    return std::nullopt;
}

std::string bodyForText(std::string_view body) {
    if (body.size() <= kBodyInTextLimit) return std::string(body);
    return std::string(body.substr(0, kBodyInTextLimit)) + "...";
}

}  // namespace tarvelon::agent
