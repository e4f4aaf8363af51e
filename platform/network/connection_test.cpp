#include "platform/network/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::network {
namespace {

namespace fnd = platform::foundation;
using Kind = ConnectionState::Kind;

// Collects the states a handler hears, in order.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> states;

    Connection::StateHandler handler() {
        return [this](const ConnectionState& state) {
            static const char* const names[] = {"setup", "preparing", "waiting", "ready", "failed", "cancelled"};
            std::string text = names[static_cast<int>(state.kind)];
            if (state.error) text += std::string(": ") + state.error->what();
            std::lock_guard lock(mutex);
            states.push_back(text);
            changed.notify_all();
        };
    }
    // The states heard once `count` have arrived (or what arrived within a generous limit).
    std::vector<std::string> await(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return states.size() >= count; });
        return states;
    }
};

std::uint16_t loopbackPort(const fnd::FileDescriptor& socket, bool listening) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (listening) {
        EXPECT_EQ(::listen(socket.get(), 4), 0);
    }
    return ntohs(address.sin_port);
}

TEST(NetworkConnection, TCPStatesOnTheQueue) {
    const fnd::FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const fnd::FileDescriptor closed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const std::uint16_t open = loopbackPort(listener, true);
    const std::uint16_t refused = loopbackPort(closed, false);
    const fnd::SerialQueue queue("test.connection");

    Recorder ready;
    auto connection = makeTCPConnection("127.0.0.1", open);
    connection->setStateUpdateHandler(ready.handler());
    connection->start(queue);
    EXPECT_EQ(ready.await(2), (std::vector<std::string>{"preparing", "ready"}));
    EXPECT_EQ(connection->state().kind, Kind::ready);
    connection->forceCancel();
    connection->forceCancel();
    EXPECT_EQ(ready.await(3), (std::vector<std::string>{"preparing", "ready", "cancelled"}));

    Recorder waiting;
    connection = makeTCPConnection("localhost", refused);
    connection->setStateUpdateHandler(waiting.handler());
    connection->start(queue);
    EXPECT_EQ(waiting.await(2), (std::vector<std::string>{"preparing", "waiting: Connection refused"}));

    // Cancelled before it started: the handler hears it once there is a queue, and nothing else.
    Recorder early;
    connection = makeTCPConnection("127.0.0.1", open);
    connection->setStateUpdateHandler(early.handler());
    connection->forceCancel();
    connection->start(queue);
    EXPECT_EQ(early.await(1), std::vector<std::string>{"cancelled"});
}

TEST(NetworkConnection, FailedAndCancelledAreFinal) {
    const fnd::SerialQueue queue("test.connection");
    Recorder recorder;
    auto connection = ScriptedConnection::make("probe.test", 80, {});
    connection->setStateUpdateHandler(recorder.handler());
    connection->start(queue);
    connection->enter(ConnectionState::failed(NetworkError::posix(EHOSTUNREACH)));
    connection->enter(ConnectionState::of(Kind::ready));
    connection->forceCancel();
    connection->enter(ConnectionState::of(Kind::ready));
    EXPECT_EQ(recorder.await(3), (std::vector<std::string>{"preparing", "failed: No route to host", "cancelled"}));
    EXPECT_TRUE(connection->wasForceCancelled());
    EXPECT_EQ(connection->state().kind, Kind::cancelled);
}

}  // namespace
}  // namespace tarvelon::platform::network
