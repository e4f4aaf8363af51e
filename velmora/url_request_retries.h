#pragma once

// The uploader's one retrying HTTP request: an attempt is repeated until its reply has a 2xx
// status, with waits on the continuous clock that start at `retryInterval` seconds and double.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/foundation/continuous_clock.h"
#include "platform/foundation/typed_error.h"
#include "platform/url_session/url_session.h"

namespace tarvelon::velmora {

namespace url_session = platform::url_session;

enum class URLRequestErrors { nonHTTPResponse, requestFailed };

// `nonHTTPResponse` or `requestFailed`, with the response (and the body for `requestFailed`).
class URLRequestError : public platform::foundation::TypedError<URLRequestErrors> {
public:
    URLRequestError(URLRequestErrors value, url_session::Response response, std::string body);
    const url_session::Response& response() const { return response_; }
    const std::string& body() const { return body_; }
    const char* localizedDescription() const { return what(); }

private:
    url_session::Response response_;
    std::string body_;
};

// Performs the request once; throws on a transport failure.
using Attempt = std::function<url_session::Reply()>;

// Where the waits of a call happen and what ends them early.
struct RetryContext {
    platform::foundation::ContinuousClock* clock = &platform::foundation::systemContinuousClock();
    std::stop_token stop{};
};

// Up to `retries` + 1 attempts. Returns the first 2xx reply; otherwise throws the last attempt's
// own error, `URLRequestError`, or CancellationError when a wait is cancelled.
url_session::Reply data(const Attempt& attempt, std::int64_t retries, std::int64_t retryInterval,
                        const RetryContext& context = {});

// The usual attempt: the request through the shared client, under the context's stop token.
Attempt sending(url_session::Request request, std::stop_token stop = {},
                std::size_t bodyLimit = url_session::URLSession::kDefaultBodyLimit);

// The first `count` characters (grapheme clusters) of UTF-8 text.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace tarvelon::velmora
