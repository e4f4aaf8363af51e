#pragma once

// The one way the agent side sends an HTTP request and reads its reply, and the fallback
// resolver and dialer that the blob upload connects through.
//
//   auto reply = vlib::DoRequestWithClient(request, client);
//   if (reply.Err) return *reply.Err;              // "unable to GET <url>: <cause>"
//   if (reply.StatusCode != 200) ...               // the status is the caller's to judge

#include <cstdint>
#include <optional>
#include <string>

#include "platform/gostd/error.h"
#include "vlib/http/client.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

struct Reply {
    int StatusCode = 0;  // 0 when no reply came
    std::string Body;
    std::optional<gostd::Error> Err;
};

// How much of a reply body is kept, and how much more is read and discarded so that the connection
// can be reused. Tests lower them.
struct BodyLimits {
    std::uint64_t keep = std::uint64_t{1} << 30;
    std::uint64_t drain = std::uint64_t{1} << 30;
};

// Sends the request with the User-Agent of package useragent (replacing any value) and reads the
// reply body up to `limits.keep` bytes (a longer body is cut without an error), then drains up to
// `limits.drain` more. A failed send: "unable to <method> <url>: <inner cause>" and status 0; a
// body that fails while read: the same text with the reply's status.
Reply DoRequestWithClient(http::Request request, const http::Client& client, BodyLimits limits = {});

// The fallback resolver (the settings' public resolver, 5 s per query) and the dialer that resolves
// through it without a connect limit of its own. Made on first use and only read afterwards.
const http::Resolver& FallbackResolver();
const http::Dialer& FallbackDialer();

}  // namespace tarvelon::vlib::vlib
