#pragma once

// The URL-loading client stand-in: one process-wide client on libcurl that sends one HTTP request
// at a time per caller and shares connections, name lookups and TLS sessions between callers.
//
// Only http and https, on every redirect hop. TLS is verified against the system CA bundle found
// through the root folder. The timeout of a request limits how long the transfer may stand idle,
// never its total length, so large uploads are not cut.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvelon::platform::url_session {

// The platform's URL-loading error codes that callers and reports depend on.
namespace codes {
inline constexpr long unknown = -1;
inline constexpr long cancelled = -999;
inline constexpr long badURL = -1000;
inline constexpr long timedOut = -1001;
inline constexpr long unsupportedURL = -1002;
inline constexpr long cannotFindHost = -1003;
inline constexpr long cannotConnectToHost = -1004;
inline constexpr long networkConnectionLost = -1005;
inline constexpr long httpTooManyRedirects = -1007;
inline constexpr long badServerResponse = -1011;
inline constexpr long fileDoesNotExist = -1100;
inline constexpr long noPermissionsToReadFile = -1102;
inline constexpr long dataLengthExceedsMaximum = -1103;
inline constexpr long secureConnectionFailed = -1200;
}  // namespace codes

// A transport failure: no HTTP reply was received whole.
class URLError : public std::runtime_error {
public:
    URLError(long code, std::string failingURL);
    long code() const { return code_; }
    // The request's URL without query or fragment (a presigned URL's query is its signature).
    const std::string& failingURL() const { return failingURL_; }

private:
    long code_;
    std::string failingURL_;
};

// The platform's text of a code ("The request timed out.").
std::string_view describeCode(long code);
// The code of a libcurl result (a CURLcode); the one mapping from transport failures to codes.
long codeForCurlResult(int curlCode);

// "scheme://host[:port]/path" of a URL text: query and fragment dropped.
std::string withoutQuery(std::string_view url);

struct FileBody {
    std::string path;
};

struct Request {
    Request() = default;
    Request(std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers = {},
            std::variant<std::monostate, std::string, FileBody> body = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(60))
        : method(std::move(method)),
          url(std::move(url)),
          headers(std::move(headers)),
          body(std::move(body)),
          timeout(timeout) {}

    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // No body, bytes, or a file streamed from disk (opened anew for each send, rewound for a
    // redirect that keeps the body).
    std::variant<std::monostate, std::string, FileBody> body;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);

    // The URL text; a request without one (empty) has none.
    std::optional<std::string> urlText() const { return url.empty() ? std::nullopt : std::optional<std::string>(url); }
};

struct Response {
    // The final URL after redirects; none for a response that has no URL.
    std::optional<std::string> url;
    // False for a response that is not HTTP (the client itself never produces one).
    bool isHTTP = true;
    long statusCode = 0;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // The platform's description of the response object.
    std::string description() const;
};

struct Reply {
    std::string body;
    Response response;
};

class URLSession {
public:
    static constexpr std::size_t kDefaultBodyLimit = 16 * 1024 * 1024;
    static constexpr long kMaximumRedirects = 16;

    // The process-wide client.
    static URLSession& shared();

    URLSession();
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // Sends once and returns the final reply, whatever its status. A body longer than `bodyLimit`
    // fails with dataLengthExceedsMaximum. Throws URLError; a requested stop ends the send with
    // `cancelled`.
    Reply send(const Request& request, std::stop_token stop = {}, std::size_t bodyLimit = kDefaultBodyLimit);

    // The trust store: the system CA bundle under the root folder.
    static std::string caBundlePath();

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace tarvelon::platform::url_session
