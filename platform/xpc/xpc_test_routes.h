#pragma once

// Routes shared by the XPC tests and their stand-in service program.

#include <string>

#include "platform/xpc/route.h"

namespace tarvelon::platform::xpc::test {

inline const Route<std::string, std::string>& echoRoute() {
    static const Route<std::string, std::string> route("echo");
    return route;
}

inline const Route<void, std::int64_t>& pidRoute() {
    static const Route<void, std::int64_t> route("pid");
    return route;
}

}  // namespace tarvelon::platform::xpc::test
