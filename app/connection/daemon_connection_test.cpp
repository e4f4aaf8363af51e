// The application's connection to its daemon, against a recording SysextService served by real
// grpc++ on the daemon socket under a temporary root. SIGTERM cases run in death-test children.

#include "app/connection/daemon_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "testing/sysext_test_service.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace v1 = agent::darwin::v1;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(60);

platform::oslog::Logger testLogger() { return platform::oslog::Logger("com.tarvelon.app", "connection-test"); }

v1::CheckSysextStatusResponse installedReply() {
    v1::CheckSysextStatusResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    reply.set_version("2.4.1");
    return reply;
}

// The case of a failed construction, or none when it succeeded or failed otherwise.
std::optional<DaemonConnection::Errors> constructionError() {
    try {
        DaemonConnection::make(testLogger());
    } catch (const DaemonConnection::Error& error) {
        return error.value();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

class DaemonConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    testing::TempRoot root;
};

TEST_F(DaemonConnectionTest, TheSocketMustExistAndBelongToTheCaller) {
    EXPECT_EQ(constructionError(), DaemonConnection::Errors::socketNotFound);

    // A link to nothing is no socket either.
    root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    std::filesystem::create_symlink(root("/nowhere"), DaemonConnection::socketPath());
    EXPECT_EQ(constructionError(), DaemonConnection::Errors::socketNotFound);
    std::filesystem::remove(DaemonConnection::socketPath());

    testing::RecordingSysextService service;
    testing::GrpcTestServer server(service, DaemonConnection::socketPath());
    EXPECT_EQ(constructionError(), std::nullopt);
    if (::geteuid() != 0) GTEST_SKIP() << "giving the socket to another user needs root";
    ASSERT_EQ(::chown(DaemonConnection::socketPath().c_str(), 65534, 65534), 0);
    EXPECT_EQ(constructionError(), DaemonConnection::Errors::socketPermissionDenied);
    try {
        DaemonConnection::make(testLogger());
    } catch (const DaemonConnection::Error& error) {
        EXPECT_STREQ(error.what(), "socketPermissionDenied");
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(DaemonConnectionTest, CallsGoThroughOneClientWithoutDeadline) {
    testing::RecordingSysextService service;
    service.setReply("CheckSysextStatus", installedReply());
    testing::GrpcTestServer server(service, DaemonConnection::socketPath());

    const auto connection = DaemonConnection::make(testLogger());
    const SysextServiceAsyncClient& client = connection->client();
    EXPECT_EQ(&connection->client(), &client);
    EXPECT_EQ(connection->client().channel(), client.channel());

    EXPECT_EQ(client.CheckSysextStatus({}).version(), "2.4.1");
    v1::InstallSysextRequest install;
    install.set_preauthorize_network_filter(true);
    client.InstallSysext(install);

    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "CheckSysextStatus");
    EXPECT_EQ(calls[0].request, "");
    EXPECT_FALSE(calls[0].hasDeadline);
    EXPECT_EQ(calls[1].method, "InstallSysext");
    EXPECT_EQ(calls[1].request, install.SerializeAsString());
    EXPECT_FALSE(calls[1].hasDeadline);
}

TEST_F(DaemonConnectionTest, FailuresOfTheCallAreThrownWithTheirStatus) {
    testing::RecordingSysextService service;
    service.setStatus("CheckSysextStatus", grpc::Status(grpc::StatusCode::UNKNOWN, "handler failed"));
    testing::GrpcTestServer server(service, DaemonConnection::socketPath());
    const auto connection = DaemonConnection::make(testLogger());
    try {
        connection->client().CheckSysextStatus({});
        ADD_FAILURE() << "the call succeeded";
    } catch (const DaemonCallError& error) {
        EXPECT_EQ(error.status().error_code(), grpc::StatusCode::UNKNOWN);
        EXPECT_STREQ(error.what(), "unknown (2): handler failed");
    }
}

TEST_F(DaemonConnectionTest, ASocketNobodyListensOnFailsTheCallAfterTheWait) {
    // A socket file left by a daemon that is gone: bound, then closed.
    root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    const std::string path = DaemonConnection::socketPath();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    const auto connection =
        DaemonConnection::make(testLogger(), nullptr, {.connectionWait = std::chrono::milliseconds(300)});
    try {
        connection->client().CheckSysextStatus({});
        ADD_FAILURE() << "the call succeeded";
    } catch (const DaemonCallError& error) {
        EXPECT_EQ(error.status().error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_THAT(error.what(), HasSubstr("No usable connection to the daemon"));
    }
}

// In the child: a recording server, two connections, a SIGTERM closing the second only.
[[noreturn]] void closeTheSecondOnSIGTERM() {
    platform::oslog::setMinimumLevel(platform::oslog::Level::info);
    testing::TempRoot root;
    testing::RecordingSysextService service;
    testing::GrpcTestServer server(service, DaemonConnection::socketPath());
    const auto first = DaemonConnection::make(testLogger());
    first->client().CheckSysextStatus({});
    std::promise<bool> closed;
    const auto second = DaemonConnection::make(
        testLogger(), [&closed](std::exception_ptr failure) { closed.set_value(failure == nullptr); });
    const SysextServiceAsyncClient secondClient = second->client();
    ::kill(::getpid(), SIGTERM);
    auto done = closed.get_future();
    if (done.wait_for(kWait) != std::future_status::ready || !done.get()) ::_exit(2);
    try {
        secondClient.CheckSysextStatus({});
        ::_exit(3);
    } catch (const DaemonCallError& error) {
        if (error.status().error_code() != grpc::StatusCode::UNAVAILABLE) ::_exit(4);
    }
    // The first connection still serves; the process went on.
    first->client().CheckSysextStatus({});
    ::_exit(7);
}

TEST_F(DaemonConnectionTest, ASIGTERMClosesOnlyTheMostRecentConnectionAndTheProcessGoesOn) {
    EXPECT_EXIT(closeTheSecondOnSIGTERM(), ::testing::ExitedWithCode(7),
                "gRPC client caught SIGTERM and is shutting down(.|\n)*Shutdown succeeded, exiting");
}

[[noreturn]] void failACallInFlightOnSIGTERM() {
    testing::TempRoot root;
    testing::RecordingSysextService service;
    service.hold();
    testing::GrpcTestServer server(service, DaemonConnection::socketPath());
    const auto connection = DaemonConnection::make(testLogger());
    std::promise<grpc::StatusCode> outcome;
    std::thread caller([&] {
        try {
            connection->client().CheckSysextStatus({});
            outcome.set_value(grpc::StatusCode::OK);
        } catch (const DaemonCallError& error) {
            outcome.set_value(error.status().error_code());
        }
    });
    if (!service.waitForCalls(1)) ::_exit(2);
    ::kill(::getpid(), SIGTERM);
    auto ended = outcome.get_future();
    const bool failed = ended.wait_for(kWait) == std::future_status::ready && ended.get() != grpc::StatusCode::OK;
    service.release();
    caller.join();
    ::_exit(failed ? 7 : 3);
}

TEST_F(DaemonConnectionTest, ASIGTERMDuringACallFailsTheCall) {
    EXPECT_EXIT(failACallInFlightOnSIGTERM(), ::testing::ExitedWithCode(7), "");
}

[[noreturn]] void reactToSIGTERMWithoutAChannel() {
    testing::TempRoot root;
    testing::LogCapture log;
    std::optional<testing::RecordingSysextService> service(std::in_place);
    std::optional<testing::GrpcTestServer> server(std::in_place, *service, DaemonConnection::socketPath());
    std::atomic<bool> firstClosed{false};
    const auto first = DaemonConnection::make(testLogger(), [&firstClosed](std::exception_ptr) { firstClosed = true; });
    server.reset();
    std::filesystem::remove(DaemonConnection::socketPath());
    // The failed construction is `current` now, and has nothing to close.
    if (constructionError() != DaemonConnection::Errors::socketNotFound) ::_exit(2);
    ::kill(::getpid(), SIGTERM);
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!log.contains("gRPC client has no channel to close")) {
        if (std::chrono::steady_clock::now() > end) ::_exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::_exit(firstClosed || !log.contains("gRPC client caught SIGTERM and is shutting down") ? 4 : 7);
}

TEST_F(DaemonConnectionTest, ASIGTERMAfterAFailedConstructionClosesNothing) {
    EXPECT_EXIT(reactToSIGTERMWithoutAChannel(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tarvelon::app
