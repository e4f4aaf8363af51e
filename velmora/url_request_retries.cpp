#include "velmora/url_request_retries.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <limits>
#include <memory>

#include "platform/foundation/utf8.h"
#include "platform/oslog/logger.h"

namespace tarvelon::velmora {

namespace fnd = platform::foundation;

namespace {

const platform::oslog::Logger& logger() {
    static const platform::oslog::Logger instance("url-request-extensions");
    return instance;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = fnd::utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string describeFailure(URLRequestErrors value, const url_session::Response& response, const std::string& body) {
    if (value == URLRequestErrors::nonHTTPResponse) {
        return "Expected response type of HTTPURLResponse but got " + response.description();
    }
    // The query of a presigned URL is its signature, and this text reaches logs and reports.
    const std::string url = response.url ? url_session::withoutQuery(*response.url) : "<URL unavailable>";
    const std::string quoted = isValidUTF8(body) ? firstCharacters(body, 200) : "<empty or unparsable response>";
    return "Request to " + url + " failed with error " + std::to_string(response.statusCode) + ": " + quoted;
}

}  // namespace

URLRequestError::URLRequestError(URLRequestErrors value, url_session::Response response, std::string body)
    : TypedError(value, describeFailure(value, response, body)),
      response_(std::move(response)),
      body_(std::move(body)) {}

std::string firstCharacters(std::string_view text, std::size_t count) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii && text.find('\r') == std::string_view::npos) return std::string(text.substr(0, count));

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text.substr(0, count));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text.substr(0, count));
    iterator->setText(utext, status);
    std::size_t end = text.size();
    if (U_SUCCESS(status)) {
        iterator->first();
        std::size_t seen = 0;
        int32_t boundary = 0;
        while (seen < count && (boundary = iterator->next()) != icu::BreakIterator::DONE) ++seen;
        // On UTF-8 text the boundaries are byte offsets.
        if (seen == count && boundary != icu::BreakIterator::DONE) end = static_cast<std::size_t>(boundary);
    }
    iterator.reset();
    utext_close(utext);
    return std::string(text.substr(0, end));
}

url_session::Reply data(const Attempt& attempt, std::int64_t retries, std::int64_t retryInterval,
                        const RetryContext& context) {
    std::int64_t remaining = retries;
    std::int64_t wait = retryInterval;
    while (true) {
        std::optional<url_session::Reply> reply;
        try {
            reply = attempt();
        } catch (...) {
            if (remaining < 1) throw;
        }
        if (reply) {
            const auto& response = reply->response;
            if (!response.isHTTP) {
                if (remaining < 1) throw URLRequestError(URLRequestErrors::nonHTTPResponse, response, reply->body);
            } else if (response.statusCode >= 200 && response.statusCode <= 299) {
                return std::move(*reply);
            } else {
                const std::string text = isValidUTF8(reply->body) ? reply->body : "<unable to parse response>";
                logger().error("Request failed: status = %ld, response = %{public}s; %ld retries left",
                               response.statusCode, text, remaining);
                if (remaining <= 0) {
                    logger().error("Request failed after %ld attempts, giving up", retries);
                    throw URLRequestError(URLRequestErrors::requestFailed, response, std::move(reply->body));
                }
            }
        }
        context.clock->sleep(fnd::ContinuousClock::seconds(wait), context.stop);
        remaining -= 1;
        // Doubling saturates instead of overflowing.
        wait = wait > std::numeric_limits<std::int64_t>::max() / 2   ? std::numeric_limits<std::int64_t>::max()
               : wait < std::numeric_limits<std::int64_t>::min() / 2 ? std::numeric_limits<std::int64_t>::min()
                                                                     : wait * 2;
    }
}

Attempt sending(url_session::Request request, std::stop_token stop, std::size_t bodyLimit) {
    return [request = std::move(request), stop, bodyLimit] {
        return url_session::URLSession::shared().send(request, stop, bodyLimit);
    };
}

}  // namespace tarvelon::velmora
