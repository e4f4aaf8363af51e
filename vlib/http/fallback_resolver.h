#pragma once

// A resolver of our own for networks whose name service fails: c-ares sends the queries over UDP
// to one fixed server instead of the system's resolvers. The hosts file is read first, as the
// platform's own resolver does.

#include <chrono>
#include <string>

#include "vlib/http/client.h"

namespace tarvelon::vlib::http {

// `server` is "address[:port]" (IPv6 as "[::1]:53" or bare), port 53 when none is given. Each
// lookup waits at most `timeout` for the server, and returns early when its context ends.
// Failures have the kind dns: "lookup <host> on <server>: no such host" or "...: i/o timeout".
Resolver NewFallbackResolver(const std::string& server, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tarvelon::vlib::http
