#pragma once

// Crash capture and stack frames for the error reporter.
//
// The watcher runs this executable again (posix_spawn of /proc/self/exe with the same arguments and
// `kWorkerVariable` set to the watcher's pid), leaves standard input and output to the worker, relays the worker's
// standard error while keeping its tail, forwards termination signals, and exits with the worker's
// status. In the worker, the terminate handler and the fatal-signal handlers print
// "panic: <what>" and the stack on standard error before the process dies.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::bugsnag {

namespace gostd = platform::gostd;

struct StackFrame {
    std::string method;
    std::string file;
    unsigned long offset = 0;
    bool inProject = false;
};

// This thread's stack, leaving out the innermost `skip` frames besides this function's own.
std::vector<StackFrame> captureStack(int skip);
std::string formatStack(const std::vector<StackFrame>& frames);

// True in the watched worker copy (read once; binding clears the variable).
bool isCrashWorker();
// In the worker: makes the worker end when its watcher ends, however the watcher ends (a watcher
// killed outright must not leave a worker behind that keeps the service's files and its launchd
// job busy), and ends it at once when the watcher is gone already. Takes the marking variable out
// of the environment, so that programs the worker starts are not taken for workers. Does nothing
// outside a worker; call it on the thread that lives as long as the process (the main thread).
void bindWorkerToWatcher();
// Installs the worker's terminate handler and fatal-signal handlers.
void installWorkerHandlers();

// Starts the worker and watches it; never returns once the worker started (the process exits
// with the worker's status after `onCrash` saw a fault's text). The error: the worker could not
// start, and this process goes on unwatched.
gostd::Error runWatcher(const std::function<void(const std::string& crashText)>& onCrash);

// The text from the first "panic: " marker on, when the worker's status is a fault (a fatal
// signal, or a failing exit after the marker); none otherwise.
std::optional<std::string> crashText(const std::string& tail, int waitStatus);

// A crash text as message and frames; none when it does not start with "panic: ".
struct ParsedCrash {
    std::string message;
    std::vector<StackFrame> frames;
};
std::optional<ParsedCrash> parseCrash(const std::string& text);

}  // namespace tarvelon::vlib::bugsnag
