// Stand-in programs for the XPC tests, copied into bundles by the tests.
//  - Without arguments it is an XPC service: it serves the test routes for its own bundle (as the
//    uploader will) until SIGTERM, or for a minute at most.
//  - "call <service bundle> <text>" sends <text> on the echo route to that XPC service and prints
//    "reply: <text>" or "error: <kind>", as the application would.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/foundation/bundle.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/client.h"
#include "platform/xpc/server.h"
#include "platform/xpc/xpc_test_routes.h"

using namespace tarvelon::platform;

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "call") {
        try {
            const auto client = xpc::Client::forXPCService(foundation::Bundle(argv[2]));
            std::printf("reply: %s\n", client.send(xpc::test::echoRoute(), std::string(argv[3])).c_str());
        } catch (const xpc::XPCError& error) {
            std::printf("error: %s\n", std::string(xpc::xpcErrorKindName(error.value())).c_str());
        }
        return 0;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    oslog::setStandardErrorEnabled(false);
    auto server = xpc::Server::forXPCService(foundation::Bundle::main());
    server->registerRoute(xpc::test::echoRoute(), [](const std::string& text) { return text; });
    server->registerRoute(xpc::test::pidRoute(), [] { return static_cast<std::int64_t>(::getpid()); });
    server->start();
    // A test that fails half-way must not leave the service behind for long.
    const timespec limit{60, 0};
    sigtimedwait(&signals, nullptr, &limit);
    server->stop();
    return 0;
}
