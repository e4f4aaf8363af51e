// For the crash-capture tests: configures the reporter as the agent does, with the service's
// endpoints from the arguments, then fails as asked:
//   bugsnag_crash_child <terminate|throw|segv|oom|wait|late|exit3> <notify URL> <sessions URL>
// "wait" prints "worker <pid>" and then "ready" once it handles SIGTERM (by printing "worker got
// SIGTERM" and exiting 7). "late" does the same, but its worker first prints "worker <pid>" and
// waits a second before it configures the reporter (a watcher can die before its worker is set up).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "vlib/bugsnag/bugsnag.h"
#include "vlib/bugsnag/crash_monitor.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"

namespace {

void onTerm(int) {
    constexpr char text[] = "worker got SIGTERM\n";
    (void)!::write(STDOUT_FILENO, text, sizeof text - 1);
    ::_exit(7);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvelon::vlib;
    if (argc != 4) return 2;
    const std::string mode = argv[1];
    auto current = settings::Get();
    current.errorReportingNotifyEndpoint = argv[2];
    current.errorReportingSessionsEndpoint = argv[3];
    current.errorReportingSendTimeout = std::chrono::seconds(30);
    settings::Configure(current);
    log::SetLevel(static_cast<int>(log::Level::trace));
    if (mode == "late" && bugsnag::isCrashWorker()) {
        std::printf("worker %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        ::sleep(1);
    }

    bugsnag::Configure("TarvelonAgent", "0.14.182", "agent crash", "0123456789abcdef0123456789abcdef",
                       {bugsnag::WithReportFilter([](const std::string& text) {
                           return text.find("out of memory allocating heap arena") != std::string::npos;
                       })});
    if (mode == "terminate") std::terminate();
    if (mode == "throw") throw std::runtime_error("worker failed badly");
    if (mode == "segv") ::raise(SIGSEGV);
    if (mode == "oom") throw std::bad_alloc();
    if (mode == "exit3") return 3;
    if (mode == "wait" || mode == "late") {
        struct sigaction action {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
        if (mode == "wait") std::printf("worker %d\n", static_cast<int>(::getpid()));
        std::puts("ready");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    return 0;
}
