#include "vlib/vlib/request.h"

#include <algorithm>
#include <memory>

#include "platform/gostd/format.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/log/log.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

Reply DoRequestWithClient(http::Request request, const http::Client& client, BodyLimits limits) {
    const std::string method = request.Method.empty() ? "GET" : request.Method;
    const std::string url = http::RedactedURL(request.URL);
    log::Debugf("%s %s", method, url);
    request.Headers.Set("User-Agent", useragent::Get());

    Reply reply;
    std::uint64_t drained = 0;
    http::BodySink sink = [&](std::string_view chunk) {
        const std::uint64_t room = limits.keep - std::min<std::uint64_t>(limits.keep, reply.Body.size());
        const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()));
        reply.Body.append(chunk.substr(0, kept));
        drained += chunk.size() - kept;
        // Past both limits the transfer stops and the connection is closed rather than reused.
        return kept == chunk.size() || drained < limits.drain;
    };
    auto response = client.Do(request, sink);
    if (!response) {
        const Error& failure = response.error();
        // The client's failure names the request itself ("Get \"<url>\": <cause>"): only its cause
        // is added here.
        const Error cause = failure.causes().size() == 1 ? failure.causes().front() : failure;
        reply.Body.clear();
        reply.Err = gostd::Errorf("unable to %s %s: %w", method, url, cause);
        return reply;
    }
    reply.StatusCode = response->StatusCode;
    // A failure before the kept part was complete is a read failure; after it, a failed drain.
    const bool readComplete = reply.Body.size() >= limits.keep;
    if (response->BodyError && !readComplete) {
        reply.Err = gostd::Errorf("unable to %s %s: %w", method, url, *response->BodyError);
    }
    log::Trace("draining response body");
    if (response->BodyError && readComplete) log::Warnf("unable to drain response body: %v", *response->BodyError);
    log::Trace("closing response body");
    return reply;
}

const http::Resolver& FallbackResolver() {
    static const http::Resolver resolver = certpinning::FallbackResolver();
    return resolver;
}

const http::Dialer& FallbackDialer() {
    static const http::Dialer dialer = [] {
        http::Dialer made;
        made.resolve = FallbackResolver();
        return made;
    }();
    return dialer;
}

}  // namespace tarvelon::vlib::vlib
