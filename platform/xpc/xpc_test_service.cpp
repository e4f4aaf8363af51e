// Stand-in programs for the XPC tests, copied into bundles by the tests.
//  - Without arguments it is an XPC service: it serves the test routes for its own bundle (as the
//    uploader will) until SIGTERM, or for a minute at most.
//  - "call <service bundle> <text>" sends <text> on the echo route to that XPC service and prints
//    "reply: <text>" or "error: <kind>", as the application would.
//  - "borrow-early <socket> <program>" and "borrow-late <socket> <program>" play a client that lends
//    its connection to an admitted program: it connects, sends a "pid" request (early: at once;
//    late: from a forked child after the go-ahead, once this process has become the program), and
//    this process then runs <program> ("<program> 3"). The child prints "reply: <pid>",
//    "error: <kind>" or "closed".

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "platform/xpc/client.h"
#include "platform/xpc/server.h"
#include "platform/xpc/xpc_test_routes.h"

using namespace tarvelon::platform;

namespace {

// The child's end of a borrowed connection: the outcome of the one request, on standard output.
void readOutcome(int fd) {
    const auto frame = xpc::readFrame(fd, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!frame) {
        std::printf("closed\n");
        return;
    }
    const auto response = xpc::decodeResponse(*frame);
    if (response && std::holds_alternative<xpc::Response::Failure>(response->outcome)) {
        std::printf(
            "error: %s\n",
            std::string(xpc::xpcErrorKindName(std::get<xpc::Response::Failure>(response->outcome).kind)).c_str());
    } else {
        std::printf("reply\n");
    }
}

int borrow(bool early, const std::string& socketPath, const char* program) {
    auto socket = xpc::connectToSocket(socketPath);
    if (!socket) return 2;
    const int fd = socket->get();
    const auto request = xpc::encodeRequest(xpc::test::pidRoute().descriptor(), nullptr).value();
    if (early) (void)xpc::writeFrame(fd, request);
    if (!early) {
        // Become the other program only once admitted as this one: exec'ing before the server's
        // accept-time check would be the window the transport cannot close, not what is tested here.
        const auto admitted =
            xpc::awaitSignal(fd, xpc::kGoAhead, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (!admitted || !*admitted) {
            readOutcome(fd);
            std::fflush(stdout);
            return 0;
        }
    }
    const pid_t parent = ::getpid();
    if (::fork() == 0) {
        if (!early) {
            // Wait for the parent to have become the program, then send the request.
            const std::string exe = "/proc/" + std::to_string(parent) + "/exe";
            for (int i = 0; i < 1000 && tarvelon::platform::foundation::resolvingSymlinks(exe) !=
                                            tarvelon::platform::foundation::resolvingSymlinks(program);
                 ++i) {
                ::usleep(5000);
            }
            (void)xpc::writeFrame(fd, request);
            (void)xpc::awaitSignal(fd, xpc::kAcknowledged, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        } else {
            (void)xpc::awaitSignal(fd, xpc::kGoAhead, std::chrono::steady_clock::now() + std::chrono::seconds(10));
            (void)xpc::awaitSignal(fd, xpc::kAcknowledged, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
        readOutcome(fd);
        std::fflush(stdout);
        _exit(0);
    }
    ::execl(program, program, "3", static_cast<char*>(nullptr));
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && (std::string(argv[1]) == "borrow-early" || std::string(argv[1]) == "borrow-late")) {
        return borrow(std::string(argv[1]) == "borrow-early", argv[2], argv[3]);
    }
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
