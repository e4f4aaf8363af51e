#include "app/rpc/connectivity_probes.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>

#include "app/rpc/with_timeout.h"
#include "common/locations/shared_locations.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/oslog/logger.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace network = platform::network;
using Clock = std::chrono::steady_clock;

namespace {

const platform::oslog::Logger& connectivityLog() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "connectivity-test");
    return logger;
}

const platform::oslog::Logger& dnsLog() {
    static const platform::oslog::Logger logger("com.tarvelon.app", "dns-test");
    return logger;
}

// The platform's quoted form of a text: a string literal with its special characters escaped.
std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                result += "\\\"";
                break;
            case '\\':
                result += "\\\\";
                break;
            case '\n':
                result += "\\n";
                break;
            case '\r':
                result += "\\r";
                break;
            case '\t':
                result += "\\t";
                break;
            case '\0':
                result += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%X}",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    result += escaped;
                } else {
                    result += c;
                }
        }
    }
    return result + "\"";
}

bool isUsableTarget(const std::string& target) { return !target.empty() && target.find('\0') == std::string::npos; }

}  // namespace

namespace {

// The threads that run the probes of the status calls, kept between calls instead of two new
// threads per call.
class ProbeThreads {
public:
    void post(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        work_.push_back(std::move(work));
        // Each idle thread takes one piece of work; beyond them, a thread of its own.
        if (idle_ >= work_.size()) {
            lock.unlock();
            changed_.notify_one();
            return;
        }
        ++threads_;
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            --threads_;
            work_.pop_back();
            throw;
        }
    }

private:
    // One per probe of a status call; threads beyond them end once they find no work.
    static constexpr std::size_t kKeptThreads = 2;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (work_.empty()) {
                if (threads_ > kKeptThreads) {
                    --threads_;
                    return;
                }
                ++idle_;
                changed_.wait(lock, [this] { return !work_.empty(); });
                --idle_;
            }
            std::function<void()> work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();  // a packaged task: what it throws goes to its future
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    std::size_t idle_ = 0;     // threads waiting for work
    std::size_t threads_ = 0;  // threads started and not ended
};

}  // namespace

void postToProbeThreads(std::function<void()> work) {
    // Never destroyed: its threads are not joined and may still run a probe while the process exits.
    static auto* threads = new ProbeThreads;
    threads->post(std::move(work));
}

std::optional<Clock::time_point> deadlineAfter(ProbeTimeout timeout) {
    if (!timeout) return std::nullopt;
    // Beyond this a limit means no limit in practice, and the clock's arithmetic cannot overflow.
    constexpr std::uint64_t longest = 100ull * 365 * 24 * 3600;
    if (*timeout > longest) return std::nullopt;
    return Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(*timeout));
}

std::shared_ptr<ConnectivityTest> ConnectivityTest::make(std::string hostAddress, Options options) {
    return std::shared_ptr<ConnectivityTest>(new ConnectivityTest(std::move(hostAddress), std::move(options)));
}

fnd::SerialQueue ConnectivityTest::connectionQueue() {
    std::lock_guard lock(mutex_);
    if (!connectionQueue_) {
        connectionQueue_.emplace("com.tarvelon.app.connectivity-test",
                                 fnd::SerialQueue::QualityOfService::userInitiated);
    }
    return *connectionQueue_;
}

void ConnectivityTest::test(std::stop_token stop) {
    const auto connection = options_.makeConnection(hostAddress_, options_.port);
    connection->setStateUpdateHandler(
        [self = shared_from_this()](const network::ConnectionState& state) { self->stateChanged(state); });
    auto completion = std::make_shared<std::promise<void>>();
    auto completed = completion->get_future();
    {
        // The caller's cancellation force-cancels the connection; the state handler then ends the test.
        std::stop_callback onCancel(stop, [connection] { connection->forceCancel(); });
        connectivityLog().info("Connectivity test is attempting to connect to %{public}s on HTTP", hostAddress_);
        {
            std::lock_guard lock(mutex_);
            continuation_ = completion;
        }
        connection->start(connectionQueue());
        completed.wait();
    }
    close(*connection);
    completed.get();
}

void ConnectivityTest::stateChanged(const network::ConnectionState& state) {
    using Kind = network::ConnectionState::Kind;
    std::shared_ptr<std::promise<void>> continuation;
    {
        std::lock_guard lock(mutex_);
        if (!continuation_ || state.kind == Kind::setup || state.kind == Kind::preparing) return;
        // Only the first state that ends the test completes it; later ones find nothing to complete.
        continuation = std::move(continuation_);
        continuation_ = nullptr;
    }
    switch (state.kind) {
        case Kind::waiting:
            connectivityLog().info("Connection state set to waiting, error is %{public}@", *state.error);
            continuation->set_exception(std::make_exception_ptr(*state.error));
            break;
        case Kind::failed:
            connectivityLog().info("Connection state set to failed, error is %{public}@", *state.error);
            continuation->set_exception(std::make_exception_ptr(*state.error));
            break;
        case Kind::ready:
            connectivityLog().info("Connection established!");
            continuation->set_value();
            break;
        case Kind::cancelled:
            connectivityLog().info("Connection test was cancelled");
            continuation->set_exception(std::make_exception_ptr(CancellationError()));
            break;
        case Kind::setup:
        case Kind::preparing:
            break;
    }
}

void ConnectivityTest::close(network::Connection& connection) {
    using Kind = network::ConnectionState::Kind;
    const Kind kind = connection.state().kind;
    if (kind == Kind::waiting || kind == Kind::preparing || kind == Kind::ready) {
        connectivityLog().info("Closing Connectivity test connection");
        connection.forceCancel();
    }
}

bool ConnectivityTest::testConnectivity(const std::string& host, ProbeTimeout timeout, const Options& options) {
    const auto result = withTimeout(timeout, [host, options](std::stop_token stop) {
        ConnectivityTest::make(host, options)->test(std::move(stop));
        return true;
    });
    if (result.isSuccess()) {
        connectivityLog().info("Connectivity test returned success");
        return true;
    }
    if (result.isTimeout()) {
        connectivityLog().info("Connectivity test returned timeout");
        return false;
    }
    try {
        std::rethrow_exception(result.error());
    } catch (const std::exception& error) {
        connectivityLog().info("Connectivity test returned error: %{public}@", error);
    } catch (...) {
        connectivityLog().info("Connectivity test returned error: %{public}s", "unknown error");
    }
    return false;
}

Resolver Resolver::system() {
    return Resolver{[](const char* node, const addrinfo& hints, addrinfo** result) {
                        return ::getaddrinfo(node, nullptr, &hints, result);
                    },
                    [](addrinfo* list) {
                        if (list) ::freeaddrinfo(list);
                    }};
}

DNSTest::TestError::TestError(std::string message) : std::runtime_error(message), message_(std::move(message)) {}

std::string DNSTest::TestError::description() const { return "errorOccurred(" + quoted(message_) + ")"; }

DNSTest::DNSTest(std::string hostname, Resolver resolver)
    : hostname_(std::move(hostname)), resolver_(std::move(resolver)) {
    hints_.ai_flags = AI_CANONNAME;
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
}

DNSTest::TestResult DNSTest::performLookup() const {
    if (!isUsableTarget(hostname_)) throw TestError::errorOccurred(std::strerror(EINVAL));
    addrinfo* list = nullptr;
    errno = 0;
    const int code = resolver_.getAddressInfo(hostname_.c_str(), hints_, &list);
    const int systemError = errno;
    if (code == 0) {
        const bool found = list && list->ai_addr;
        resolver_.freeAddressInfo(list);
        if (!found) {
            dnsLog().info("DNS check returned and did not find a result");
            return TestResult::noRecordFound;
        }
        dnsLog().info("DNS check returned and found a result");
        return TestResult::recordFound;
    }
    // The C library's EAI_SYSTEM: the cause is in errno.
    if (code == EAI_SYSTEM) throw TestError::errorOccurred(std::strerror(systemError));
    throw TestError::errorOccurred(::gai_strerror(code));
}

const char* description(DNSTest::TestResult result) {
    return result == DNSTest::TestResult::recordFound ? "recordFound" : "noRecordFound";
}

bool DNSTest::testDNS(const std::string& hostname, ProbeTimeout timeout, Resolver resolver) {
    // The lookup owns copies of what it uses: it may outlive this call.
    const auto result = withTimeout(
        timeout, [hostname, resolver](std::stop_token) { return DNSTest(hostname, resolver).performLookup(); });
    if (result.isSuccess()) {
        dnsLog().info("DNS test got RESULT: %{public}s", description(result.value()));
        return true;
    }
    if (result.isTimeout()) {
        dnsLog().info("DNS test got TIMEOUT");
        return false;
    }
    try {
        std::rethrow_exception(result.error());
    } catch (const TestError& error) {
        dnsLog().info("DNS test got ERROR: %{public}s", error.description());
    } catch (const std::exception& error) {
        dnsLog().info("DNS test got ERROR: %{public}s", TestError::errorOccurred(error.what()).description());
    } catch (...) {
        dnsLog().info("DNS test got ERROR: %{public}s", TestError::errorOccurred("unknown error").description());
    }
    return false;
}

std::string ConnectivityStatus::description() const {
    return std::string("ConnectivityStatus(canConnect: ") + (canConnect ? "true" : "false") +
           ", canDNS: " + (canDNS ? "true" : "false") + ")";
}

fnd::URL ProbeTargets::fileURL() {
    return common::supportDirectory().appendingPathComponent("ConnectivityProbes.plist");
}

ProbeTargets ProbeTargets::read() {
    const auto& logger = connectivityLog();
    const std::string path = fileURL().path();
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT)
            logger.error("Unable to read probe targets from %{public}s: %{public}s", path, std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != 0 && status.st_uid != ::geteuid()) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logger.error("Ignoring probe targets in %{public}s: not a regular file that only its owner (root) can write",
                     path);
        return {};
    }
    try {
        // Read through the checked descriptor, not the path, so the file cannot be swapped in between.
        return fnd::decodePropertyList<ProbeTargets>(fnd::readFile("/proc/self/fd/" + std::to_string(file.get())));
    } catch (const std::exception& e) {
        logger.error("Ignoring probe targets in %{public}s: %{public}@", path, e);
        return {};
    }
}

}  // namespace tarvelon::app
