// Stand-in programs for the XPC tests, copied into bundles by the tests.
//  - Without arguments it is an XPC service: it serves the test routes for its own bundle (as the
//    uploader will) until SIGTERM, or for a minute at most.
//  - "call <service bundle> <text>" sends <text> on the echo route to that XPC service and prints
//    "reply: <text>" or "error: <kind>", as the application would.
//  - The other modes play clients that lend their connection to an admitted program, and print the
//    outcome of their "pid" request as "reply", "error: <kind>" or "closed":
//    "borrow-early <socket> <program>" connects, sends the request at once and runs <program>, while
//    a forked child holds the connection and prints the outcome (the program reads standard input
//    from a pipe that the child holds, so that it ends with the child);
//    "borrow-late <socket> <program>" connects, waits for the go-ahead and then runs <program>
//    ("send <descriptor>"): a copy of this program, which sends the request on the connection it
//    inherits ("send <descriptor>") and prints the outcome;
//    "borrow-exec <socket> <program> <tries>" plays <tries> clients, a few at a time, in the order
//    that defeats a check of the connecting process alone: each connects, forks a reader that waits
//    for the go-ahead and only then sends, and at once becomes <program> (which ends with the
//    reader, as above). Each reader
//    prints "sent: <outcome>" when it was let send, "refused: <outcome>" when the answer came
//    instead of the go-ahead.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

constexpr auto kPatience = std::chrono::seconds(20);

std::chrono::steady_clock::time_point patience() { return std::chrono::steady_clock::now() + kPatience; }

// One line on standard output in one write, so that the lines of several processes never mix.
void printLine(const std::string& text) { (void)foundation::writeFully(STDOUT_FILENO, text + "\n"); }

std::string pidRequest() { return xpc::encodeRequest(xpc::test::pidRoute().descriptor(), nullptr).value(); }

// The outcome of the one response on a connection: "reply", "error: <kind>" or "closed".
std::string outcome(xpc::ResponseReader& reader) {
    const auto frame = reader.readFrame();
    if (!frame) return "closed";
    const auto response = xpc::decodeResponse(*frame);
    if (response && std::holds_alternative<xpc::Response::Failure>(response->outcome)) {
        return "error: " + std::string(xpc::xpcErrorKindName(std::get<xpc::Response::Failure>(response->outcome).kind));
    }
    return "reply";
}

// Sends the request once the server has let it (waiting for the go-ahead first when `admit`), and
// the outcome: "sent: <outcome>", or "refused: <outcome>" when the answer came instead of the
// go-ahead.
std::string request(int fd, bool admit) {
    xpc::ResponseReader reader(fd);
    if (admit) {
        const auto admitted = reader.awaitSignal(xpc::kGoAhead, patience());
        if (!admitted || !*admitted) return "refused: " + outcome(reader);
    }
    (void)xpc::writeFrame(fd, pidRequest());
    (void)reader.awaitSignal(xpc::kAcknowledged, patience());
    return "sent: " + outcome(reader);
}

// Runs `program` with standard input from a pipe whose writing end `holder` is kept by a child
// (forked before): the program ends when the child does.
[[noreturn]] void execHeldBy(const int holder[2], const char* program) {
    ::close(holder[1]);
    ::dup2(holder[0], STDIN_FILENO);
    ::close(holder[0]);
    ::execl(program, program, static_cast<char*>(nullptr));
    _exit(3);
}

int borrowEarly(const std::string& socketPath, const char* program) {
    auto socket = xpc::connectToSocket(socketPath);
    if (!socket) return 2;
    const int fd = socket->get();
    (void)xpc::writeFrame(fd, pidRequest());
    int holder[2];
    if (::pipe(holder) != 0) return 2;
    if (::fork() == 0) {
        ::close(holder[0]);
        xpc::ResponseReader reader(fd);
        (void)reader.awaitSignal(xpc::kGoAhead, patience());
        (void)reader.awaitSignal(xpc::kAcknowledged, patience());
        printLine(outcome(reader));
        _exit(0);
    }
    execHeldBy(holder, program);
}

int borrowLate(const std::string& socketPath, const char* program) {
    auto socket = xpc::connectToSocket(socketPath);
    if (!socket) return 2;
    const int fd = socket->get();
    // Become the other program only once admitted as this one.
    xpc::ResponseReader reader(fd);
    const auto admitted = reader.awaitSignal(xpc::kGoAhead, patience());
    if (!admitted || !*admitted) {
        printLine(outcome(reader));
        return 0;
    }
    ::fcntl(fd, F_SETFD, 0);
    const std::string descriptor = std::to_string(fd);
    ::execl(program, program, "send", descriptor.c_str(), static_cast<char*>(nullptr));
    return 3;
}

[[noreturn]] void borrowAndExec(const std::string& socketPath, const char* program) {
    auto socket = xpc::connectToSocket(socketPath);
    if (!socket) {
        printLine("unreachable");
        _exit(2);
    }
    int holder[2];
    if (::pipe(holder) != 0) _exit(2);
    if (::fork() == 0) {
        // The reader: it holds the pipe's writing end until it is done.
        ::close(holder[0]);
        printLine(request(socket->get(), true));
        _exit(0);
    }
    execHeldBy(holder, program);
}

int borrowAndExecRepeatedly(const std::string& socketPath, const char* program, int tries) {
    // Readers outlive the process that forked them (it becomes the program); they come back here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A few clients at a time: starting processes is most of the time each takes.
    constexpr int kAtOnce = 4;
    for (int started = 0; started < tries;) {
        const int batch = std::min(kAtOnce, tries - started);
        for (int i = 0; i < batch; ++i, ++started) {
            const pid_t client = ::fork();
            if (client < 0) return 2;
            if (client == 0) borrowAndExec(socketPath, program);
        }
        // Each program ends with its reader, which has printed its line by then; readers come back
        // here too.
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "borrow-early") return borrowEarly(argv[2], argv[3]);
    if (argc == 4 && mode == "borrow-late") return borrowLate(argv[2], argv[3]);
    if (argc == 3 && mode == "send") {
        printLine(request(std::stoi(argv[2]), false));
        return 0;
    }
    if (argc == 5 && mode == "borrow-exec") {
        return borrowAndExecRepeatedly(argv[2], argv[3], std::stoi(argv[4]));
    }
    if (argc == 4 && mode == "call") {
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
