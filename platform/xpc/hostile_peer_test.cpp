// The transport against peers that do not play along: slow and idle connections, announced frames
// that never come, documents built to blow up when parsed, clients that lend their connection to an
// admitted program, and a server that accepts nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iostream>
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
using fnd::Value;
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

// The deadline of a wait that should end at once, generous for a busy machine.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(30); }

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
        EXPECT_EQ(ResponseReader(socket->get()).awaitSignal(kGoAhead, soon()), true);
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
    ResponseReader reader(amplifying.get());
    (void)reader.awaitSignal(kAcknowledged, soon());
    const auto response = decodeResponse(reader.readFrame().value()).value();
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
    auto server = Server::forMachService("com.tarvelon.borrowed", executableRequirement("/bin/cat"));
    server->registerRoute(test::pidRoute(), [this] {
        ++calls_;
        return std::int64_t{0};
    });
    server->start();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto result = testing::runProcess({XPC_TEST_SERVICE, "borrow-early", server->socketPath(), "/bin/cat"});
        EXPECT_THAT(result.standardOutput, ::testing::AnyOf("error: peerRejected\n", "closed\n"))
            << result.standardError;
    }
    EXPECT_EQ(calls_, 0);
}

// Admitted at accept, and then the program changes before the request is sent: the process that
// was admitted execs another program (a copy of the first, at another path), which sends the
// request on the connection it inherits. The request comes from another program than the one
// checked, and is refused even though both would pass.
TEST_F(HostilePeerTest, ARequestFromAnotherProgramThanTheOneAdmittedIsRefused) {
    const std::string copy = root_("/other-service");
    fnd::writeFile(copy, fnd::readFile(XPC_TEST_SERVICE));
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    auto server = Server::forMachService("com.tarvelon.borrowed",
                                         std::make_shared<AnyOf>(std::vector<std::shared_ptr<const PeerRequirement>>{
                                             executableRequirement(XPC_TEST_SERVICE), executableRequirement(copy)}));
    server->registerRoute(test::pidRoute(), [this] {
        ++calls_;
        return std::int64_t{0};
    });
    server->start();
    const auto result = testing::runProcess({XPC_TEST_SERVICE, "borrow-late", server->socketPath(), copy});
    EXPECT_EQ(result.standardOutput, "sent: error: peerRejected\n") << result.standardError;
    EXPECT_EQ(calls_, 0);
    EXPECT_THAT(logs_.messages("xpc-server"),
                ::testing::Contains(HasSubstr("its program changed after it was admitted")));
}

// Passes a descriptor to the process at the other end of `channel`.
void passDescriptor(int channel, int fd) {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    ASSERT_EQ(::sendmsg(channel, &message, 0), 1);
}

// A forked child that writes `bytes` on a descriptor: its own copy, or (with `channel`) one passed
// to it after it started. Returns the child's pid once it has written and ended.
pid_t writeFromChild(int fd, std::string_view bytes, bool passed = false) {
    int channel[2];
    if (passed && ::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        int target = fd;
        if (passed) {
            // A process that did not inherit the descriptor: it receives it first.
            char byte;
            iovec part{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            if (::recvmsg(channel[1], &message, 0) != 1) _exit(1);
            std::memcpy(&target, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof target);
        }
        _exit(fnd::writeFully(target, bytes) ? 0 : 1);
    }
    if (passed) {
        passDescriptor(channel[0], fd);
        ::close(channel[0]);
        ::close(channel[1]);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// What this transport relies on, checked on the kernel it runs on: with sender credentials passed
// (set on the listener, so that accepted sockets inherit it), every read names the process that
// wrote its bytes, whenever they were written, and never joins the bytes of two writers.
TEST_F(HostilePeerTest, TheKernelNamesTheWriterOfEveryRead) {
    prepareSocketFolder(machServiceFolder(), 0755);
    const std::string path = machServiceSocketPath("com.tarvelon.writers");
    const auto listenOn = [&](bool passCredentials) {
        ::unlink(path.c_str());
        FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (passCredentials) {
            EXPECT_TRUE(passSenderCredentials(listener.get()));
        }
        EXPECT_EQ(::listen(listener.get(), 8), 0);
        return listener;
    };
    // Every read until nothing is left: "<bytes> from <pid>".
    const auto reads = [](int fd) {
        std::vector<std::string> out;
        char buffer[256];
        pid_t sender = 0;
        for (ssize_t n; (n = receiveWithSender(fd, buffer, sizeof buffer, MSG_DONTWAIT, sender)) > 0;) {
            out.push_back(std::string(buffer, static_cast<std::size_t>(n)) + " from " + std::to_string(sender));
        }
        return out;
    };
    const std::string self = std::to_string(::getpid());

    {
        // Written before the server accepted the connection, and after.
        const auto listener = listenOn(true);
        auto client = connectToSocket(path).value();
        ASSERT_TRUE(fnd::writeFully(client.get(), "early,"));
        FileDescriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(fnd::writeFully(client.get(), "late"));
        EXPECT_EQ(reads(accepted.get()), std::vector<std::string>{"early,late from " + self});

        // A forked child on the inherited descriptor, between two writes of its parent; a process
        // the descriptor was passed to.
        ASSERT_TRUE(fnd::writeFully(client.get(), "parent"));
        const pid_t child = writeFromChild(client.get(), "child");
        ASSERT_TRUE(fnd::writeFully(client.get(), "parent"));
        const pid_t other = writeFromChild(client.get(), "other", true);
        EXPECT_EQ(reads(accepted.get()),
                  (std::vector<std::string>{"parent from " + self, "child from " + std::to_string(child),
                                            "parent from " + self, "other from " + std::to_string(other)}));
    }
    {
        // Set on the accepted socket instead, too late for bytes already there: they name no writer.
        const auto listener = listenOn(false);
        auto client = connectToSocket(path).value();
        FileDescriptor accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(fnd::writeFully(client.get(), "unnamed"));
        ASSERT_TRUE(passSenderCredentials(accepted.get()));
        ASSERT_TRUE(fnd::writeFully(client.get(), "named"));
        EXPECT_EQ(reads(accepted.get()), (std::vector<std::string>{"unnamed from 0", "named from " + self}));
    }
}

// Admitted as this test process, the connection is then written on by another process: a forked
// child (all of the request, or the rest of it), or one the descriptor was passed to. The bytes do
// not come from the process admitted, and the request is refused.
TEST_F(HostilePeerTest, ARequestWrittenByAnotherProcessIsRefused) {
    server_->start();
    const std::string request = encodeRequest(test::pidRoute().descriptor(), nullptr).value();
    const std::string frame = header(static_cast<std::uint32_t>(request.size())) + request;
    struct Case {
        const char* name;
        std::size_t fromParent;  // bytes this process writes first
        bool passed;             // the rest from a process the descriptor was passed to
    };
    for (const Case& row : {Case{"forked child", 0, false}, Case{"forked child finishes it", 6, false},
                            Case{"passed descriptor", 0, true}}) {
        SCOPED_TRACE(row.name);
        auto socket = admittedConnection();
        ASSERT_TRUE(fnd::writeFully(socket.get(), std::string_view(frame).substr(0, row.fromParent)));
        writeFromChild(socket.get(), std::string_view(frame).substr(row.fromParent), row.passed);
        const auto response = decodeResponse(readFrame(socket.get()).value()).value();
        const auto* failure = std::get_if<Response::Failure>(&response.outcome);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind, XPCErrorKind::peerRejected);
    }
    EXPECT_EQ(calls_, 0);
    EXPECT_THAT(logs_.messages("xpc-server"), ::testing::Contains(HasSubstr("not the process admitted")));
    // Written by the process admitted, the same request is served.
    auto socket = admittedConnection();
    ASSERT_TRUE(fnd::writeFully(socket.get(), frame));
    ResponseReader reader(socket.get());
    EXPECT_EQ(reader.awaitSignal(kAcknowledged, soon()), true);
    EXPECT_TRUE(std::holds_alternative<Value>(decodeResponse(reader.readFrame().value()).value().outcome));
    EXPECT_EQ(calls_, 1);
}

// The borrowed identity: a client connects, forks a reader that waits for the go-ahead and only
// then sends, and at once execs an admitted program, so that the connecting process is that program
// by the time the server checks it. The program never sends a byte; the reader, which does, is
// another process, and its request is never handled: not with the server idle, and not with the
// server busy with other callers. (How often the exec wins the race against the server's first
// look depends on the machine; `ARequestWrittenByAnotherProcessIsRefused` plays the reader's part
// without the race.)
TEST_F(HostilePeerTest, ABorrowedConnectionIsNeverServed) {
    struct Case {
        const char* name;
        bool busy;
    };
    for (const Case& row : {Case{"idle", false}, Case{"busy", true}}) {
        SCOPED_TRACE(row.name);
        const auto requirement = std::make_shared<AnyOf>(
            std::vector<std::shared_ptr<const PeerRequirement>>{executableRequirement("/bin/cat"), admitSelf()});
        std::atomic<int> borrowed{0};
        auto server = Server::forMachService("com.tarvelon.borrowed", requirement);
        server->registerRoute(test::pidRoute(), [&] {
            ++borrowed;
            return std::int64_t{0};
        });
        server->registerRoute(kPing, [] { return true; });
        server->start();

        std::atomic<bool> done{false};
        std::vector<std::thread> load;
        for (int i = 0; row.busy && i < 4; ++i) {
            load.emplace_back([&] {
                const auto client = Client::forMachService("com.tarvelon.borrowed", admitSelf());
                while (!done) EXPECT_TRUE(client.send(kPing));
            });
        }
        const auto result =
            testing::runProcess({XPC_TEST_SERVICE, "borrow-exec", server->socketPath(), "/bin/cat", "100"});
        done = true;
        for (auto& thread : load) thread.join();

        std::vector<std::string> lines;
        for (std::size_t at = 0, end; (end = result.standardOutput.find('\n', at)) != std::string::npos; at = end + 1) {
            lines.push_back(result.standardOutput.substr(at, end - at));
        }
        EXPECT_EQ(lines.size(), 100u) << result.standardOutput << result.standardError;
        int sent = 0;
        for (const auto& line : lines) {
            EXPECT_THAT(line, ::testing::AnyOf("sent: error: peerRejected", "refused: error: peerRejected"));
            if (line.rfind("sent: ", 0) == 0) ++sent;
        }
        EXPECT_EQ(borrowed, 0);
        std::cout << row.name << ": " << sent << " of 100 borrowed requests sent after the go-ahead, none handled\n";
    }
}

// A request that does not come promptly after the go-ahead is left to the reader thread, which
// serves it once it is whole: sent late, or trickled.
TEST_F(HostilePeerTest, ARequestThatComesLateIsStillServed) {
    server_->start();
    const std::string request = encodeRequest(kPing.descriptor(), nullptr).value();
    const std::string frame = header(static_cast<std::uint32_t>(request.size())) + request;
    for (const bool trickled : {false, true}) {
        SCOPED_TRACE(trickled ? "trickled" : "late");
        auto socket = admittedConnection();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (trickled) {
            for (const char byte : frame) {
                ASSERT_TRUE(fnd::writeFully(socket.get(), std::string(1, byte)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            ASSERT_TRUE(fnd::writeFully(socket.get(), frame));
        }
        ResponseReader reader(socket.get());
        EXPECT_EQ(reader.awaitSignal(kAcknowledged, soon()), true);
        const auto response = decodeResponse(reader.readFrame().value()).value();
        EXPECT_EQ(std::get<Value>(response.outcome), Value(true));
    }
    EXPECT_EQ(calls_, 2);
}

// Requests beyond the 64 handled at once wait for a slot, acknowledged at once so that their
// callers do not give up; each is served when a slot frees.
TEST_F(HostilePeerTest, RequestsBeyondTheHandlerLimitWaitAcknowledged) {
    const Route<void, bool> held("held");
    std::mutex mutex;  // guards running, mostAtOnce and released
    std::condition_variable changed;
    int running = 0;
    int mostAtOnce = 0;
    bool released = false;
    server_->registerRoute(held, [&] {
        std::unique_lock lock(mutex);
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
        return true;
    });
    server_->start();
    constexpr int kCalls = 70;
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&] {
            auto client = Client::forMachService("com.tarvelon.hostile", admitSelf());
            client.setAcknowledgementTimeout(std::chrono::seconds(2));
            if (client.send(held)) ++answered;
        });
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 64; }));
    }
    // Longer than the callers wait for an acknowledgement: the six beyond the limit have theirs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered, kCalls);
    EXPECT_EQ(mostAtOnce, 64);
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
