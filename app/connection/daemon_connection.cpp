#include "app/connection/daemon_connection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>

#include "common/reporting/signal_handler.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace v1 = agent::darwin::v1;

namespace {

std::string codeName(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK:
            return "ok";
        case grpc::StatusCode::CANCELLED:
            return "cancelled";
        case grpc::StatusCode::UNKNOWN:
            return "unknown";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "invalidArgument";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "deadlineExceeded";
        case grpc::StatusCode::NOT_FOUND:
            return "notFound";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "alreadyExists";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "permissionDenied";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "resourceExhausted";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "failedPrecondition";
        case grpc::StatusCode::ABORTED:
            return "aborted";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "outOfRange";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "unimplemented";
        case grpc::StatusCode::INTERNAL:
            return "internalError";
        case grpc::StatusCode::UNAVAILABLE:
            return "unavailable";
        case grpc::StatusCode::DATA_LOSS:
            return "dataLoss";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "unauthenticated";
        default:
            return "unrecognized";
    }
}

std::string describe(const grpc::Status& status) {
    std::string text =
        codeName(status.error_code()) + " (" + std::to_string(static_cast<int>(status.error_code())) + ")";
    if (!status.error_message().empty()) text += ": " + status.error_message();
    return text;
}

grpc::Status closedStatus() { return {grpc::StatusCode::UNAVAILABLE, "The connection to the daemon was closed"}; }

// The most recently made connection, which a SIGTERM closes. Never destroyed: a SIGTERM may
// arrive while the process ends.
struct CurrentConnection {
    std::mutex mutex;  // guards connection
    std::shared_ptr<DaemonConnection> connection;
};

CurrentConnection& currentConnection() {
    static CurrentConnection* const current = new CurrentConnection;
    return *current;
}

}  // namespace

DaemonCallError::DaemonCallError(grpc::Status status)
    : std::runtime_error(describe(status)), status_(std::move(status)) {}

// The channel of one connection with the calls running on it, so that a close can end them.
class DaemonChannel {
public:
    using Call = std::function<grpc::Status(v1::SysextService::Stub&, grpc::ClientContext&)>;

    DaemonChannel(std::shared_ptr<grpc::Channel> channel, std::chrono::milliseconds connectionWait)
        : channel_(channel),
          stub_(std::make_shared<v1::SysextService::Stub>(channel)),
          connectionWait_(connectionWait) {}

    grpc::Status run(const Call& call) {
        grpc::ClientContext context;
        std::shared_ptr<grpc::Channel> channel;
        std::shared_ptr<v1::SysextService::Stub> stub;
        {
            std::lock_guard lock(mutex_);
            if (!channel_) return closedStatus();
            channel = channel_;
            stub = stub_;
            calls_.insert(&context);
        }
        struct Leave {
            DaemonChannel& owner;
            grpc::ClientContext& context;
            ~Leave() {
                std::lock_guard lock(owner.mutex_);
                owner.calls_.erase(&context);
            }
        } leave{*this, context};
        if (grpc::Status waited = waitForConnection(*channel); !waited.ok()) return waited;
        // A close from here on cancels the call, also one that has not started yet.
        return call(*stub, context);
    }

    // Cancels the calls in flight and lets go of the channel; later calls fail at once.
    void close() {
        std::lock_guard lock(mutex_);
        channel_.reset();
        stub_.reset();
        for (grpc::ClientContext* context : calls_) context->TryCancel();
    }

    std::shared_ptr<grpc::Channel> channel() const {
        std::lock_guard lock(mutex_);
        return channel_;
    }

private:
    bool closed() const {
        std::lock_guard lock(mutex_);
        return !channel_;
    }

    // Waits for a usable connection, asking the channel to connect, at most `connectionWait_`. The
    // wait is cut into short slices so that a close ends it soon.
    grpc::Status waitForConnection(grpc::Channel& channel) const {
        constexpr auto kSlice = std::chrono::milliseconds(100);
        const auto deadline = std::chrono::steady_clock::now() + connectionWait_;
        grpc_connectivity_state state = channel.GetState(true);
        while (state != GRPC_CHANNEL_READY) {
            if (closed() || state == GRPC_CHANNEL_SHUTDOWN) return closedStatus();
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return {grpc::StatusCode::UNAVAILABLE,
                        "No usable connection to the daemon within " + std::to_string(connectionWait_.count()) + " ms"};
            }
            const auto slice = std::min<std::chrono::steady_clock::duration>(left, kSlice);
            channel.WaitForStateChange(state, std::chrono::system_clock::now() + slice);
            state = channel.GetState(true);
        }
        return grpc::Status::OK;
    }

    mutable std::mutex mutex_;  // guards channel_, stub_ and calls_
    std::shared_ptr<grpc::Channel> channel_;
    std::shared_ptr<v1::SysextService::Stub> stub_;
    std::set<grpc::ClientContext*> calls_;  // each removed by its caller before the context ends
    const std::chrono::milliseconds connectionWait_;
};

namespace {

template <class Request, class Reply>
Reply unaryCall(DaemonChannel& channel, const Request& request,
                grpc::Status (v1::SysextService::Stub::*method)(grpc::ClientContext*, const Request&, Reply*)) {
    Reply reply;
    const grpc::Status status = channel.run([&](v1::SysextService::Stub& stub, grpc::ClientContext& context) {
        return (stub.*method)(&context, request, &reply);
    });
    if (!status.ok()) throw DaemonCallError(status);
    return reply;
}

}  // namespace

v1::CheckSysextStatusResponse SysextServiceAsyncClient::CheckSysextStatus(
    const v1::CheckSysextStatusRequest& request) const {
    return unaryCall(*channel_, request, &v1::SysextService::Stub::CheckSysextStatus);
}

v1::InstallSysextResponse SysextServiceAsyncClient::InstallSysext(const v1::InstallSysextRequest& request) const {
    return unaryCall(*channel_, request, &v1::SysextService::Stub::InstallSysext);
}

v1::PreauthorizeNetworkFilterResponse SysextServiceAsyncClient::PreauthorizeNetworkFilter(
    const v1::PreauthorizeNetworkFilterRequest& request) const {
    return unaryCall(*channel_, request, &v1::SysextService::Stub::PreauthorizeNetworkFilter);
}

std::shared_ptr<grpc::Channel> SysextServiceAsyncClient::channel() const { return channel_->channel(); }

DaemonConnection::DaemonConnection(platform::oslog::Logger logger, ShutdownHandler shutdownHandler)
    : logger_(std::move(logger)), shutdownHandler_(std::move(shutdownHandler)) {}

std::string DaemonConnection::socketPath() {
    return fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/daemon.sock");
}

std::shared_ptr<DaemonConnection> DaemonConnection::make(platform::oslog::Logger logger,
                                                         ShutdownHandler shutdownHandler) {
    return make(std::move(logger), std::move(shutdownHandler), Options());
}

std::shared_ptr<DaemonConnection> DaemonConnection::make(platform::oslog::Logger logger,
                                                         ShutdownHandler shutdownHandler, Options options) {
    std::shared_ptr<DaemonConnection> connection(new DaemonConnection(std::move(logger), std::move(shutdownHandler)));
    {
        // The previous connection lives on while its users hold it.
        CurrentConnection& current = currentConnection();
        std::lock_guard lock(current.mutex);
        current.connection = connection;
    }
    const std::string path = socketPath();
    checkSocket(path);

    grpc::ChannelArguments arguments;
    // A connection of its own, closed with this channel, rather than one shared with other channels.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments);
    {
        std::lock_guard lock(connection->mutex_);
        connection->channel_ = std::make_shared<DaemonChannel>(std::move(channel), options.connectionWait);
    }
    common::SignalHandler::shared().setReaction(SIGTERM, &DaemonConnection::reactToSIGTERM);
    return connection;
}

void DaemonConnection::checkSocket(const std::string& path) {
    if (!fnd::fileExists(path))
        throw Error(Errors::socketNotFound, "socketNotFound", "Tarvelon.DaemonConnection.Errors");
    // The attributes of what a connection reaches: a link is followed, as the dial follows it.
    struct stat attributes {};
    if (::stat(path.c_str(), &attributes) != 0) throw fnd::FileError(errno, "read the attributes of", path);
    if (attributes.st_uid != ::getuid()) {
        throw Error(Errors::socketPermissionDenied, "socketPermissionDenied", "Tarvelon.DaemonConnection.Errors");
    }
}

const SysextServiceAsyncClient& DaemonConnection::client() {
    std::lock_guard lock(mutex_);
    if (!client_) {
        if (!channel_) throw std::logic_error("The daemon connection has no channel");
        client_.emplace(SysextServiceAsyncClient(channel_));
    }
    return *client_;
}

void DaemonConnection::reactToSIGTERM() {
    std::shared_ptr<DaemonConnection> connection;
    {
        CurrentConnection& current = currentConnection();
        std::lock_guard lock(current.mutex);
        connection = current.connection;
    }
    if (connection) connection->shutDown();
}

void DaemonConnection::shutDown() {
    logger_.info("gRPC client caught SIGTERM and is shutting down");
    std::shared_ptr<DaemonChannel> channel;
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
    }
    if (!channel) {
        // A construction that failed its socket check: nothing was opened.
        logger_.info("gRPC client has no channel to close");
        return;
    }
    std::exception_ptr failure;
    try {
        channel->close();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        logger_.info("Shutdown succeeded, exiting");
    } else {
        std::string description = "unknown error";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            description = error.what();
        } catch (...) {
        }
        logger_.error("Problem shutting down gRPC connection to Agent: %{public}@", description);
    }
    if (shutdownHandler_) shutdownHandler_(failure);
}

}  // namespace tarvelon::app
