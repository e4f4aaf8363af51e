// The transport against peers that do not play along: slow and idle connections, announced frames
// that never come, documents built to blow up when parsed, clients that lend their connection to an
// admitted program, and a server that accepts nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/xpc/client.h"
#include "platform/xpc/server.h"
#include "platform/xpc/xpc_test_routes.h"
#include "testing/child_process.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::xpc {
namespace {

namespace fnd = foundation;
using ::testing::HasSubstr;
using testing::ThrowsXPCError;

const Route<void, bool> kPing("ping");

class AnyOf final : public PeerRequirement {
public:
    explicit AnyOf(std::vector<std::shared_ptr<const PeerRequirement>> requirements)
        : requirements_(std::move(requirements)) {}
    std::optional<std::string> rejectionReason(const PeerCredentials& peer) const override {
        std::string reasons;
        for (const auto& requirement : requirements_) {
            const auto reason = requirement->rejectionReason(peer);
            if (!reason) return std::nullopt;
            reasons += *reason + "; ";
        }
        return reasons;
    }
    std::string description() const override { return "any of several"; }

private:
    std::vector<std::shared_ptr<const PeerRequirement>> requirements_;
};

std::shared_ptr<const PeerRequirement> admitSelf() { return executableRequirement("/proc/self/exe"); }

long residentBytes() {
    const std::string statm = fnd::readFile("/proc/self/statm");
    return std::stol(statm.substr(statm.find(' ') + 1)) * ::sysconf(_SC_PAGESIZE);
}

std::string header(std::uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
}

class HostilePeerTest : public ::testing::Test {
protected:
    HostilePeerTest() {
        server_ = Server::forMachService("com.tarvelon.hostile", admitSelf());
        server_->registerRoute(kPing, [this] {
            ++calls_;
            return true;
        });
        server_->registerRoute(test::pidRoute(), [this] {
            ++calls_;
            return std::int64_t{0};
        });
    }
    FileDescriptor admittedConnection() {
        auto socket = connectToSocket(server_->socketPath());
        EXPECT_TRUE(socket);
        EXPECT_EQ(awaitSignal(socket->get(), kGoAhead, std::chrono::steady_clock::now() + std::chrono::seconds(30)),
                  true);
        return std::move(*socket);
    }

    testing::TempRoot root_;
    testing::LogCapture logs_;
    std::atomic<int> calls_{0};
    std::unique_ptr<Server> server_;
};

// Connections that have not sent a whole request hold no handler slot: with 64 peers trickling one
// byte every 200 ms and 128 that send nothing, a call is still answered at once (the frame limit of
// 10 s used to hold it up for that long, or twice that).
TEST_F(HostilePeerTest, SlowAndIdlePeersDoNotHoldUpACall) {
    server_->start();
    std::vector<FileDescriptor> idle;
    for (int i = 0; i < 128; ++i) idle.push_back(connectToSocket(server_->socketPath()).value());
    std::vector<FileDescriptor> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(admittedConnection());
        ASSERT_TRUE(fnd::writeFully(slow.back().get(), header(100)));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (const auto& socket : slow) (void)::send(socket.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(Client::forMachService("com.tarvelon.hostile", admitSelf()).send(kPing));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    done = true;
    trickle.join();
}

// Announced sizes cost nothing until their bytes arrive, and a document of many tiny values is
// refused before a tree is built: 64 connections announcing 16 MiB each and an 11 MiB run of zeros
// leave the server holding a few kilobytes, not gigabytes.
TEST_F(HostilePeerTest, MemoryFollowsTheBytesThatArriveNotTheAnnouncedSizes) {
    server_->start();
    const long before = residentBytes();
    std::vector<FileDescriptor> announced;
    const std::string someBytes(1024, 'x');
    for (int i = 0; i < 64; ++i) {
        announced.push_back(admittedConnection());
        ASSERT_TRUE(fnd::writeFully(announced.back().get(), header(kMaximumFrameSize) + someBytes));
    }
    // The reader takes the bytes as they come; wait until it has all of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->bufferedRequestBytes() < 64 * someBytes.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(server_->bufferedRequestBytes(), 64 * someBytes.size());

    std::string zeros = R"({"route":"ping","messageType":null,"replyType":"Bool","expectsReply":true,"message":[0)";
    while (zeros.size() < 11 * 1024 * 1024) zeros += ",0";
    zeros += "]}";
    auto amplifying = admittedConnection();
    ASSERT_TRUE(writeFrame(amplifying.get(), zeros));
    (void)awaitSignal(amplifying.get(), kAcknowledged, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    const auto response = decodeResponse(readFrame(amplifying.get()).value()).value();
    const auto& failure = std::get<Response::Failure>(response.outcome);
    EXPECT_EQ(failure.kind, XPCErrorKind::decodingError);
    EXPECT_THAT(failure.description, HasSubstr("more values than"));
    // The frame itself (11 MiB) and this test's own copy of it, with room to spare; parsing the
    // zeros would have taken some 0.45 GB.
    EXPECT_LT(residentBytes() - before, 160L * 1024 * 1024);
    EXPECT_EQ(calls_, 0);
    EXPECT_TRUE(Client::forMachService("com.tarvelon.hostile", admitSelf()).send(kPing));
}

// A client that sends its request and then lends the connection to an admitted program (it execs
// the program while a forked child keeps the socket) is refused, whether the server looks before or
// after the exec: its bytes came before the go-ahead, or its program was not admitted.
TEST_F(HostilePeerTest, ARequestSentBeforeTheGoAheadIsRefused) {
    auto server = Server::forMachService("com.tarvelon.borrowed", executableRequirement("/bin/sleep"));
    server->registerRoute(test::pidRoute(), [this] {
        ++calls_;
        return std::int64_t{0};
    });
    server->start();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = testing::runProcess({XPC_TEST_SERVICE, "borrow-early", server->socketPath(), "/bin/sleep"});
        EXPECT_THAT(result.standardOutput, ::testing::AnyOf("error: peerRejected\n", "closed\n"));
    }
    EXPECT_EQ(calls_, 0);
}

// Admitted at accept, and then the program changes before the request is sent: the request comes
// from another program than the one checked, and is refused even though both would pass.
TEST_F(HostilePeerTest, ARequestFromAnotherProgramThanTheOneAdmittedIsRefused) {
    auto server = Server::forMachService(
        "com.tarvelon.borrowed", std::make_shared<AnyOf>(std::vector<std::shared_ptr<const PeerRequirement>>{
                                     executableRequirement(XPC_TEST_SERVICE), executableRequirement("/bin/sleep")}));
    server->registerRoute(test::pidRoute(), [this] {
        ++calls_;
        return std::int64_t{0};
    });
    server->start();
    const auto result = testing::runProcess({XPC_TEST_SERVICE, "borrow-late", server->socketPath(), "/bin/sleep"});
    EXPECT_EQ(result.standardOutput, "error: peerRejected\n");
    EXPECT_EQ(calls_, 0);
    EXPECT_THAT(logs_.messages("xpc-server"),
                ::testing::Contains(HasSubstr("its program changed after it was admitted")));
}

// A server that accepts nothing (stopped, or wedged) leaves connections in its listen backlog; the
// client gives up after its acknowledgement deadline instead of waiting for ever.
TEST_F(HostilePeerTest, ACallToAServerThatAcceptsNothingEndsAtItsDeadline) {
    prepareSocketFolder(machServiceFolder(), 0755);
    const std::string path = machServiceSocketPath("com.tarvelon.stopped");
    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    auto client = Client::forMachService("com.tarvelon.stopped", admitSelf());
    EXPECT_EQ(client.acknowledgementTimeout(), std::chrono::seconds(30));
    client.setAcknowledgementTimeout(std::chrono::milliseconds(300));
    EXPECT_THAT([&] { client.send(kPing); }, ThrowsXPCError(XPCErrorKind::connectionInterrupted,
                                                            HasSubstr("did not take the request within 300 ms")));
}

// A handler may take longer than the acknowledgement deadline: once the request is acknowledged,
// the client waits for the reply as long as it takes.
TEST_F(HostilePeerTest, TheDeadlineDoesNotLimitAHandler) {
    const Route<void, bool> slow("slow");
    server_->registerRoute(slow, [] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return true;
    });
    server_->start();
    auto client = Client::forMachService("com.tarvelon.hostile", admitSelf());
    client.setAcknowledgementTimeout(std::chrono::seconds(2));
    EXPECT_TRUE(client.send(slow));
}

}  // namespace
}  // namespace tarvelon::platform::xpc
