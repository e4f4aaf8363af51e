#include "platform/network_extension/filter_provider_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/foundation/coding.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"
#include "platform/network_extension/filter_manager.h"
#include "platform/oslog/logger.h"
#include "platform/security/audit_token.h"

namespace tarvelon::platform::network_extension {

namespace fnd = foundation;

namespace {

const oslog::Logger& hostLog() {
    static const oslog::Logger logger("content-filter-host");
    return logger;
}

[[noreturn]] void throwSystemError(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct EndpointLine {
    std::string hostname;
    std::string port;
    static constexpr auto codingFields() {
        return std::tuple{fnd::field("hostname", &EndpointLine::hostname), fnd::field("port", &EndpointLine::port)};
    }
};

struct NewFlowLine {
    std::string name;
    std::optional<std::string> kind;
    std::optional<EndpointLine> local;
    std::optional<EndpointLine> remote;
    std::optional<std::int32_t> family;
    std::optional<std::int32_t> type;
    std::optional<std::int32_t> protocol;
    std::optional<std::int32_t> direction;
    std::optional<std::int32_t> pid;
    static constexpr auto codingFields() {
        return std::tuple{fnd::field("name", &NewFlowLine::name),
                          fnd::field("kind", &NewFlowLine::kind),
                          fnd::field("local", &NewFlowLine::local),
                          fnd::field("remote", &NewFlowLine::remote),
                          fnd::field("family", &NewFlowLine::family),
                          fnd::field("type", &NewFlowLine::type),
                          fnd::field("protocol", &NewFlowLine::protocol),
                          fnd::field("direction", &NewFlowLine::direction),
                          fnd::field("pid", &NewFlowLine::pid)};
    }
};

struct ReportLine {
    std::optional<std::string> name;
    long event = 0;
    long action = 0;
    static constexpr auto codingFields() {
        return std::tuple{fnd::field("name", &ReportLine::name), fnd::field("event", &ReportLine::event),
                          fnd::field("action", &ReportLine::action)};
    }
};

struct Setting {
    bool enabled = false;
    static constexpr auto codingFields() { return std::tuple{fnd::field("enabled", &Setting::enabled)}; }
};

TrafficDirection directionFrom(std::int32_t number) {
    if (number < 0 || number > 2) throw std::invalid_argument("direction must be 0, 1 or 2");
    return static_cast<TrafficDirection>(number);
}

std::shared_ptr<FilterFlow> makeFlow(const NewFlowLine& line) {
    const std::string kind = line.kind.value_or("socket");
    if (kind == "browser") {
        auto flow = std::make_shared<FilterBrowserFlow>();
        if (line.direction) flow->direction = directionFrom(*line.direction);
        return flow;
    }
    if (kind != "socket") throw std::invalid_argument("unknown flow kind " + kind);
    auto flow = std::make_shared<FilterSocketFlow>();
    if (line.local) flow->localEndpoint = HostEndpoint{line.local->hostname, line.local->port};
    if (line.remote) flow->remoteEndpoint = HostEndpoint{line.remote->hostname, line.remote->port};
    flow->socketFamily = line.family.value_or(0);
    flow->socketType = line.type.value_or(0);
    flow->socketProtocol = line.protocol.value_or(0);
    if (line.direction) flow->direction = directionFrom(*line.direction);
    if (line.pid) flow->sourceAppAuditToken = security::AuditToken::forProcess(*line.pid).bytes();
    return flow;
}

}  // namespace

// --- FilterProviderHost

FilterProviderHost::FilterProviderHost(Factory factory, std::shared_ptr<FlowController> controller,
                                       std::string preferencesPath)
    : factory_(std::move(factory)), controller_(std::move(controller)), preferencesPath_(std::move(preferencesPath)) {}

FilterProviderHost::~FilterProviderHost() {
    {
        std::lock_guard lock(watchMutex_);
        stopWatching_ = true;
    }
    watchWake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
}

std::string FilterProviderHost::defaultPreferencesPath() { return FilterManager::defaultPreferencesPath(); }

void FilterProviderHost::refresh() {
    std::lock_guard refreshing(refreshMutex_);
    FilterManager manager(preferencesPath_);
    try {
        manager.loadFromPreferences();
    } catch (const std::exception& e) {
        hostLog().error("Unable to read the content filter configuration: %{public}@", e);
        return;
    }
    const auto configuration = manager.providerConfiguration();
    const bool enabled = manager.isEnabled() && configuration && configuration->filterSockets;
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) {
        auto provider = factory_(controller_);
        std::exception_ptr failure;
        provider->startFilter([&](std::exception_ptr error) { failure = error; });
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                hostLog().error("The content filter failed to start: %{public}@", e);
            } catch (...) {
                hostLog().error("The content filter failed to start");
            }
            return;
        }
        std::lock_guard lock(mutex_);
        provider_ = std::move(provider);
        return;
    }
    std::shared_ptr<FilterDataProvider> running;
    {
        std::lock_guard lock(mutex_);
        running = std::move(provider_);
    }
    if (running) running->stopFilter(ProviderStopReason::configurationDisabled, [] {});
}

void FilterProviderHost::watch(std::chrono::milliseconds interval) {
    if (watcher_.joinable()) return;
    watcher_ = std::thread([this, interval] {
        std::unique_lock lock(watchMutex_);
        while (!stopWatching_) {
            lock.unlock();
            refresh();
            lock.lock();
            watchWake_.wait_for(lock, interval, [this] { return stopWatching_; });
        }
    });
}

std::shared_ptr<FilterDataProvider> FilterProviderHost::provider() const {
    std::lock_guard lock(mutex_);
    return provider_;
}

std::optional<FilterNewFlowVerdict> FilterProviderHost::offerFlow(const std::shared_ptr<FilterFlow>& flow) const {
    const auto running = provider();
    if (!running) return std::nullopt;
    return running->handleNewFlow(flow);
}

void FilterProviderHost::offerReport(const FilterReport& report) const {
    if (const auto running = provider()) running->handleReport(report);
}

// --- FlowTestSocket

FlowTestSocket::FlowTestSocket(FilterProviderHost& host, std::shared_ptr<RecordingFlowController> updates,
                               std::string socketPath)
    : host_(host), updates_(std::move(updates)), socketPath_(std::move(socketPath)) {}

FlowTestSocket::~FlowTestSocket() { stop(); }

std::string FlowTestSocket::defaultSocketPath() {
    return fnd::rootedPath("/var/run/tarvelon/content-filter-flows.sock");
}

std::string FlowTestSocket::settingPath() {
    return fnd::rootedPath("/var/db/tarvelon/content_filter_flow_socket.json");
}

bool FlowTestSocket::enabledBySetting(const std::string& path) {
    const fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return false;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        hostLog().error("Ignoring %{public}s: not a regular file of root writable by root alone", path);
        return false;
    }
    try {
        return fnd::decodeJSON<Setting>(fnd::readFile(path)).enabled;
    } catch (const std::exception& e) {
        hostLog().error("Ignoring %{public}s: %{public}@", path, e);
        return false;
    }
}

void FlowTestSocket::start() {
    if (thread_.joinable()) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + socketPath_);
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    fnd::createDirectories(fnd::parentPath(socketPath_));
    ::unlink(socketPath_.c_str());
    fnd::FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) throwSystemError("socket");
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throwSystemError("bind " + socketPath_);
    }
    // No one can connect before listen(), so the socket is never reachable with a wider mode.
    if (::chmod(socketPath_.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
        throwSystemError("listen " + socketPath_);
    }
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throwSystemError("pipe");
    wakeRead_ = fnd::FileDescriptor(pipeEnds[0]);
    wakeWrite_ = fnd::FileDescriptor(pipeEnds[1]);
    listener_ = std::move(listener);
    thread_ = std::thread([this] { serve(); });
}

void FlowTestSocket::stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(wakeWrite_.get(), &byte, 1);
    thread_.join();
    listener_.reset();
    ::unlink(socketPath_.c_str());
}

void FlowTestSocket::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        fnd::FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
            hostLog().error("Refusing a flow test connection from a process not run by root");
            continue;
        }
        serveConnection(connection.get());
    }
}

void FlowTestSocket::serveConnection(int fd) {
    constexpr std::size_t kLineLimit = 64 * 1024;
    std::string buffer;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(count));
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (auto reply = handleLine(line)) {
                *reply += '\n';
                if (fnd::writeFully(fd, *reply).error != 0) return;
            }
        }
        if (buffer.size() > kLineLimit) {
            hostLog().error("Closing a flow test connection: a line longer than %ld bytes",
                            static_cast<long>(kLineLimit));
            return;
        }
    }
}

std::optional<std::string> FlowTestSocket::handleLine(const std::string& line) {
    try {
        const fnd::Value request = fnd::parseJSON(line);
        const fnd::Decoder decoder(request);
        const auto keyed = decoder.keyed();
        const std::string_view kind = keyed.oneKeyCase({"newFlow", "report", "updates"});
        if (kind == "newFlow") {
            const auto offered = keyed.decode<NewFlowLine>("newFlow");
            auto flow = makeFlow(offered);
            {
                std::lock_guard lock(mutex_);
                flows_[offered.name] = flow;
            }
            const auto verdict = host_.offerFlow(flow);
            fnd::Value::Object reply{{"name", fnd::Value(offered.name)}, {"identifier", fnd::Value(flow->identifier)}};
            reply.emplace_back("verdict", !verdict                                                  ? "none"
                                          : verdict->action() == FilterNewFlowVerdict::Action::drop ? "drop"
                                                                                                    : "allow");
            reply.emplace_back("shouldReport", fnd::Value(verdict && verdict->shouldReport()));
            return fnd::writeJSON(fnd::Value(std::move(reply)));
        }
        if (kind == "report") {
            const auto offered = keyed.decode<ReportLine>("report");
            FilterReport report;
            report.event = offered.event;
            report.action = offered.action;
            if (offered.name) {
                std::lock_guard lock(mutex_);
                const auto found = flows_.find(*offered.name);
                if (found == flows_.end()) throw std::invalid_argument("no flow named " + *offered.name);
                report.flow = found->second;
            }
            host_.offerReport(report);
            return fnd::writeJSON(fnd::Value(fnd::Value::Object{{"reported", fnd::Value(true)}}));
        }
        fnd::Value::Array list;
        std::lock_guard lock(mutex_);
        for (const auto& update : updates_->updates()) {
            std::string name;
            for (const auto& [flowName, flow] : flows_) {
                if (flow == update.flow) name = flowName;
            }
            list.emplace_back(fnd::Value::Object{{"name", fnd::Value(name)},
                                                 {"identifier", fnd::Value(update.flow->identifier)},
                                                 {"verdict", fnd::Value("drop")},
                                                 {"direction", fnd::Value(static_cast<int>(update.direction))}});
        }
        return fnd::writeJSON(fnd::Value(fnd::Value::Object{{"updates", fnd::Value(std::move(list))}}));
    } catch (const std::exception& e) {
        hostLog().error("Skipping a malformed flow test line: %{public}@", e);
        return std::nullopt;
    }
}

}  // namespace tarvelon::platform::network_extension
