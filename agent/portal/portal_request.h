#pragma once

// The four requests through which the agent talks to the portal API (registration, verification,
// ping, task results, survey notices, uninstall tasks, agent deletion). One record per request,
// filled by the caller and used once:
//
//   PutRequestT put{.URL = endpoints::TaskResult(api, 42), .AllowHttp = config.AllowHttp,
//                   .HTTPUser = config.HTTPUsername, .HTTPPassword = config.HTTPPassword,
//                   .UseBasicAuth = true};
//   auto reply = put.PutRequestWithMetrics(body, /*pinned=*/true, headers);
//
// Every request refuses a plain-http URL unless the configuration allows it, before any traffic;
// then makes up to 3 attempts through the pinned client, pausing between them (30 s, DELETE 2 s),
// each under its own time limit (GET and DELETE 30 s, POST and PUT 30 min). A failed name lookup is
// sent once more at once through the pinned client that resolves with the fallback resolver. Any
// reply ends the attempts: the method's success status gives the body, another status an
// `HTTPError` (for a registration, a refusal for good becomes a `disable` error).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/context/sleeper.h"
#include "vlib/http/client.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

// Gives the encoded query that replaces a GET request's own (the host identity is one).
class QuerySource {
public:
    virtual ~QuerySource() = default;
    virtual std::string queryParams() const = 0;
};

// A reply body with the instants just before and just after the exchange.
struct MeteredReply {
    std::string Body;
    gostd::Time Before;
    gostd::Time After;
};

// Fields every request record has. `Sleeper` takes the pauses between attempts (null: real time).
struct PortalRequest {
    std::string URL{};
    int Attempt = 0;  // the attempt under way, written by the request
    bool AllowHttp = false;
    std::string HTTPUser{};
    std::string HTTPPassword{};
    vlib::context::Sleeper* Sleeper = nullptr;
};

struct GetRequestT : PortalRequest {
    const QuerySource* Query = nullptr;

    gostd::Result<std::string> GetRequest();
    gostd::Result<MeteredReply> GetRequestWithMetrics();
};

struct PostRequestT : PortalRequest {
    std::string Operation{};  // "register", "ping", ...

    gostd::Result<std::string> PostRequest(std::string_view body, bool authenticate);
};

struct PutRequestT : PortalRequest {
    bool UseBasicAuth = false;

    // `headers`, when given, are the request's headers (Content-Type included).
    gostd::Result<std::string> PutRequest(std::string_view body, bool pinned,
                                          const std::optional<vlib::http::Header>& headers);
    gostd::Result<MeteredReply> PutRequestWithMetrics(std::string_view body, bool pinned,
                                                      const std::optional<vlib::http::Header>& headers);
};

struct DeleteRequestT : PortalRequest {
    gostd::Result<std::string> DeleteRequest(std::string_view body);
};

// An unexpected status: "unable to <method> <url>: <code> <reason phrase>".
struct HTTPError {
    std::string Method;
    std::string URL;  // in full, query included
    int StatusCode = 0;

    std::string Error() const;
    // As an error value that `AsHTTPError` recognises again anywhere in a wrap chain.
    gostd::Error toError() const;
};

// The `HTTPError` in the chain, if any.
std::optional<HTTPError> AsHTTPError(const gostd::Error& err);

// Fixed values of the request layer.
inline constexpr int kRequestAttempts = 3;
inline constexpr std::chrono::seconds kRetryPause{30};
inline constexpr std::chrono::seconds kDeleteRetryPause{2};
inline constexpr std::chrono::seconds kShortRequestTimeout{30};
inline constexpr std::chrono::seconds kLongRequestTimeout{1800};
// Reply bodies quoted in log lines and errors are cut here, then "...".
inline constexpr std::size_t kBodyInTextLimit = 4096;

// The failure of a POST with an unexpected status.
gostd::Error getResponseError(const PostRequestT& request, const std::string& operation, int status,
                              const std::string& body);
// A registration refused for good: status 400 with an "invalid_request_error" whose message begins
// with one of the account refusals. That message, lower-cased, in a `disable` error.
std::optional<gostd::Error> getRegisterError(const std::string& operation, int status, const std::string& body);

// At most `kBodyInTextLimit` bytes of a body, then "..." when it was longer.
std::string bodyForText(std::string_view body);

}  // namespace tarvelon::agent
