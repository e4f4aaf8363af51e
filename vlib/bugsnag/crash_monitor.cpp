#include "vlib/bugsnag/crash_monitor.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>

#include "platform/gostd/format.h"
#include "vlib/bugsnag/bugsnag.h"

extern char** environ;

namespace tarvelon::vlib::bugsnag {

namespace {

constexpr std::string_view kMarker = "panic: ";
// The watcher keeps this much of the worker's standard error.
constexpr std::size_t kTailLimit = 256 * 1024;
constexpr std::array<int, 4> kForwarded{SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::array<int, 7> kFatal{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::string executablePath() {
    std::array<char, 4096> path{};
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable ? readable : name;
    std::free(readable);
    return out;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<StackFrame> captureStack(int skip) {
    std::array<void*, 64> addresses{};
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    // This library is linked statically, so its own image is the executable's.
    static const void* ownImage = [] {
        Dl_info info{};
        return ::dladdr(reinterpret_cast<void*>(&captureStack), &info) != 0 ? info.dli_fbase : nullptr;
    }();
    std::vector<StackFrame> frames;
    for (int i = 1 + skip; i < count; ++i) {
        StackFrame frame;
        Dl_info info{};
        bool ownCode = false;
        if (::dladdr(addresses[i], &info) != 0) {
            ownCode = ownImage != nullptr && info.dli_fbase == ownImage;
            if (info.dli_fname) frame.file = info.dli_fname;
            if (info.dli_sname) frame.method = demangle(info.dli_sname);
            frame.offset =
                static_cast<unsigned long>(static_cast<char*>(addresses[i]) - static_cast<char*>(info.dli_fbase));
        }
        // Our own code is linked into the executable; a named frame of ours counts too.
        frame.inProject = ownCode || frame.method.starts_with("tarvelon::") || frame.method == "main";
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::string formatStack(const std::vector<StackFrame>& frames) {
    std::string text;
    for (const auto& frame : frames) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%lx", frame.offset);
        text += (frame.method.empty() ? "?" : frame.method) + "\n\t" + (frame.file.empty() ? "?" : frame.file) +
                offset + "\n";
    }
    return text;
}

namespace {

// The watcher's pid as the worker found it in its environment (0: not a worker), read once: the
// worker takes the variable out of its environment when it binds itself to its watcher.
pid_t watcherOfThisWorker() {
    static const pid_t watcher = [] {
        const char* value = std::getenv(kWorkerVariable);
        if (value == nullptr || *value == '\0') return pid_t{0};
        const std::string_view text(value);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        // Any other text still marks a worker, one whose watcher is unknown.
        if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return pid_t{-1};
        return pid;
    }();
    return watcher;
}

}  // namespace

bool isCrashWorker() { return watcherOfThisWorker() != 0; }

void bindWorkerToWatcher() {
    const pid_t watcher = watcherOfThisWorker();
    if (watcher == 0) return;
    static std::once_flag bound;
    std::call_once(bound, [watcher] {
        // The kernel ends the worker when the watcher's thread that started it ends, whatever
        // ended it; that thread waits on the worker until the watcher exits.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A watcher that died before this line has left the worker to another parent already.
        if (watcher > 0 && ::getppid() != watcher) ::kill(::getpid(), SIGKILL);
        // What the worker starts is not a worker of this watcher.
        ::unsetenv(kWorkerVariable);
    });
}

namespace {

[[noreturn]] void onTerminate() {
    std::string what = "std::terminate called without an active exception";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            what = "runtime error: out of memory allocating heap arena (std::bad_alloc)";
        } catch (const std::exception& error) {
            what = std::string("uncaught exception: ") + error.what();
        } catch (...) {
            what = "uncaught exception of unknown type";
        }
    }
    std::string text = "\n" + std::string(kMarker) + what + "\n\n" + formatStack(captureStack(0));
    writeAll(STDERR_FILENO, text);
    // Abort without running the fatal-signal handler a second time.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

void onFatalSignal(int signal) {
    // Only async-signal-safe calls here: write and backtrace_symbols_fd (backtrace is loaded once
    // at installation, so it does not allocate now).
    const char* name = ::sigabbrev_np(signal);
    writeAll(STDERR_FILENO, "\npanic: runtime error: fatal signal SIG");
    writeAll(STDERR_FILENO, name ? name : "?");
    writeAll(STDERR_FILENO, "\n\n");
    std::array<void*, 64> addresses{};
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    ::backtrace_symbols_fd(addresses.data(), count, STDERR_FILENO);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

void installWorkerHandlers() {
    std::set_terminate(onTerminate);
    std::array<void*, 4> warm{};
    ::backtrace(warm.data(), static_cast<int>(warm.size()));
    static std::array<char, 64 * 1024> alternate{};
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    ::sigaltstack(&stack, nullptr);
    for (const int signal : kFatal) {
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

std::optional<std::string> crashText(const std::string& tail, int waitStatus) {
    bool fault = false;
    if (WIFSIGNALED(waitStatus)) {
        for (const int signal : kFatal) fault = fault || WTERMSIG(waitStatus) == signal;
    } else if (WIFEXITED(waitStatus)) {
        fault = WEXITSTATUS(waitStatus) != 0;
    }
    const auto marker = tail.find(kMarker);
    if (!fault || marker == std::string::npos) return std::nullopt;
    return tail.substr(marker);
}

std::optional<ParsedCrash> parseCrash(const std::string& text) {
    if (!text.starts_with(kMarker)) return std::nullopt;
    ParsedCrash crash;
    const auto end = text.find('\n');
    crash.message = text.substr(kMarker.size(), end == std::string::npos ? std::string::npos : end - kMarker.size());
    if (crash.message.empty()) return std::nullopt;
    std::size_t position = end;
    while (position != std::string::npos && position < text.size()) {
        const auto next = text.find('\n', position + 1);
        const std::string line =
            text.substr(position + 1, next == std::string::npos ? std::string::npos : next - position - 1);
        position = next;
        if (line.empty()) continue;
        StackFrame frame;
        if (line[0] == '\t') {
            // The file line of our own format, after its method line.
            continue;
        }
        // "method" (our format) or "image(symbol+0xoff) [0xaddr]" (the signal handler's).
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && line.find(") [") != std::string::npos) {
            frame.file = line.substr(0, open);
            if (plus != std::string::npos && plus > open + 1)
                frame.method = demangle(line.substr(open + 1, plus - open - 1).c_str());
        } else {
            frame.method = line;
            if (next != std::string::npos) {
                const auto fileEnd = text.find('\n', next + 1);
                const std::string fileLine =
                    text.substr(next + 1, fileEnd == std::string::npos ? std::string::npos : fileEnd - next - 1);
                if (fileLine.starts_with('\t')) frame.file = fileLine.substr(1, fileLine.rfind('+') - 1);
            }
        }
        frame.inProject = frame.method.starts_with("tarvelon::") || frame.method == "main";
        crash.frames.push_back(std::move(frame));
    }
    return crash;
}

namespace {

std::atomic<pid_t> workerPid{0};

void forwardSignal(int signal) {
    const int saved = errno;
    const pid_t pid = workerPid.load();
    if (pid > 0) ::kill(pid, signal);
    errno = saved;
}

}  // namespace

gostd::Error runWatcher(const std::function<void(const std::string& crashText)>& onCrash) {
    const std::string self = executablePath();
    if (self.empty()) return gostd::Errorf("unable to find this executable: %w", gostd::Error::fromErrno(errno));
    std::string arguments;
    {
        // The worker gets this process's own arguments.
        std::FILE* source = std::fopen("/proc/self/cmdline", "rb");
        if (!source) return gostd::Errorf("unable to read arguments: %w", gostd::Error::fromErrno(errno));
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), source)) > 0) arguments.append(buffer.data(), n);
        std::fclose(source);
    }
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < arguments.size();) {
        const auto end = arguments.find('\0', start);
        argv.push_back(arguments.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (argv.empty()) argv.push_back(self);
    std::vector<char*> argp;
    for (auto& argument : argv) argp.push_back(argument.data());
    argp.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(std::string(kWorkerVariable) + "=")) environment.emplace_back(*entry);
    }
    // The worker checks that this process is still its parent once it has bound itself to it.
    environment.push_back(std::string(kWorkerVariable) + "=" + std::to_string(::getpid()));
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return gostd::Errorf("unable to create pipe: %w", gostd::Error::fromErrno(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal : kForwarded) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Termination signals that arrive while the worker runs go to it.
    for (const int signal : kForwarded) {
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, &attributes, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        for (const int signal : kForwarded) ::signal(signal, SIG_DFL);
        return gostd::Errorf("unable to start %s: %w", self, gostd::Error::fromErrno(spawned));
    }
    workerPid.store(pid);

    // Relay the worker's standard error and keep its tail. A descendant of the worker may hold the
    // pipe open: once the worker ended, reading stops when the pipe stays quiet for a moment.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::string tail;
    bool exited = false;
    std::array<char, 8192> buffer{};
    for (;;) {
        std::array<pollfd, 2> waits{{{pipeEnds[0], POLLIN, 0}, {pidFd, POLLIN, 0}}};
        const int ready = ::poll(waits.data(), pidFd >= 0 && !exited ? 2 : 1, exited ? 500 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) break;
        if (waits[1].revents != 0) exited = true;
        if (waits[0].revents == 0) continue;
        const ssize_t n = ::read(pipeEnds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writeAll(STDERR_FILENO, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        tail.append(buffer.data(), static_cast<std::size_t>(n));
        if (tail.size() > kTailLimit) tail.erase(0, tail.size() - kTailLimit);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidFd >= 0) ::close(pidFd);
    if (auto text = crashText(tail, status)) onCrash(*text);
    if (WIFEXITED(status)) std::_Exit(WEXITSTATUS(status));
    // The worker died of a signal: so does the watcher (without a core of its own).
    const int signal = WTERMSIG(status);
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    const struct rlimit noCore { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace tarvelon::vlib::bugsnag
