#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/client.h"
#include "platform/xpc/server.h"
#include "platform/xpc/xpc_test_routes.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::xpc {
namespace {

namespace fnd = foundation;
using fnd::Value;

void writeInfo(const testing::TempRoot& root, const std::string& bundle, const std::string& identifier,
               const std::string& executable) {
    Value info = Value::object();
    info.set("CFBundleIdentifier", Value(identifier));
    info.set("CFBundleExecutable", Value(executable));
    root.writeFile(bundle + "/Contents/Info.plist", fnd::writePropertyList(info));
}

void install(const std::string& from, const std::string& to) {
    fnd::createDirectories(to.substr(0, to.rfind('/')));
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

std::string run(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& arg : argv) command += "'" + arg + "' ";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    return out;
}

using testing::ThrowsXPCError;

constexpr const char* kApp = "/Applications/Tarvelon.app";
constexpr const char* kService = "/Applications/Tarvelon.app/Contents/XPCServices/Velmora.xpc";

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeInfo(root, kApp, "com.tarvelon.Tarvelon", "Tarvelon");
        writeInfo(root, kService, "com.tarvelon.Velmora", "Velmora");
        install(XPC_TEST_SERVICE, root(kApp) + "/Contents/MacOS/Tarvelon");
        install(XPC_TEST_SERVICE, root(kService) + "/Contents/MacOS/Velmora");
    }
    void TearDown() override {
        for (pid_t pid : started) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    std::vector<pid_t> started;
};

TEST_F(LaunchTest, StartsTheServiceOnDemandAndAdmitsOnlyTheApplication) {
    const fnd::Bundle service(root(kService));
    const auto client = Client::forXPCService(service);
    EXPECT_EQ(client.socketPath(), root("/var/run/tarvelon/xpc/services/com.tarvelon.Velmora"));

    // The first send starts the service; this test program is not the application, so the
    // service refuses it.
    EXPECT_THAT([&] { client.send(test::echoRoute(), std::string("hi")); }, ThrowsXPCError(XPCErrorKind::peerRejected));
    const pid_t pid = client.launcher()->launchedProcess();
    ASSERT_GT(pid, 0);
    started.push_back(pid);

    // The application's own executable is admitted, and reaches the running copy.
    EXPECT_EQ(run({root(kApp) + "/Contents/MacOS/Tarvelon", "call", root(kService), "hello there"}),
              "reply: hello there\n");
    EXPECT_EQ(client.launcher()->launchedProcess(), pid);

    struct stat st;
    ASSERT_EQ(::stat(xpcServiceFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(client.socketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Once it is stopped, its socket is gone and the next send starts a new copy.
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    started.clear();
    EXPECT_FALSE(fnd::fileExists(client.socketPath()));
    EXPECT_THAT([&] { client.send(test::echoRoute(), std::string("hi")); }, ThrowsXPCError(XPCErrorKind::peerRejected));
    const pid_t second = client.launcher()->launchedProcess();
    ASSERT_GT(second, 0);
    started.push_back(second);
    EXPECT_NE(second, pid);
}

TEST_F(LaunchTest, ApplicationStartsTheServiceItself) {
    EXPECT_EQ(run({root(kApp) + "/Contents/MacOS/Tarvelon", "call", root(kService), "x"}), "reply: x\n");
    // The service outlives the call; find it through the socket and stop it.
    auto socket = connectToSocket(xpcServiceSocketPath("com.tarvelon.Velmora"));
    ASSERT_TRUE(socket) << socket.error().description;
    const pid_t pid = peerCredentials(socket->get()).value().pid;
    socket->reset();
    ::kill(pid, SIGTERM);
    // It is not this process's child to wait for; it removes its socket as it stops.
    for (int i = 0; i < 500 && fnd::fileExists(xpcServiceSocketPath("com.tarvelon.Velmora")); ++i) ::usleep(10000);
    EXPECT_FALSE(fnd::fileExists(xpcServiceSocketPath("com.tarvelon.Velmora")));
}

TEST_F(LaunchTest, AServiceThatCannotStartIsAnInvalidConnection) {
    root.writeFile(std::string(kService) + "/Contents/MacOS/Velmora", "#!/bin/sh\nexit 3\n");
    ::chmod((root(kService) + "/Contents/MacOS/Velmora").c_str(), 0755);
    const auto client = Client::forXPCService(fnd::Bundle(root(kService)));
    EXPECT_THAT([&] { client.send(test::echoRoute(), std::string("x")); },
                ThrowsXPCError(XPCErrorKind::connectionInvalid, ::testing::HasSubstr("exited with status 3")));

    fnd::removeItem(root(kService) + "/Contents/MacOS/Velmora");
    EXPECT_THAT([&] { client.send(test::echoRoute(), std::string("x")); },
                ThrowsXPCError(XPCErrorKind::connectionInvalid, ::testing::HasSubstr("cannot start")));
}

TEST_F(LaunchTest, ServiceBundlesOfTheApplication) {
    writeInfo(root, std::string(kApp) + "/Contents/XPCServices/Another.xpc", "com.tarvelon.Another", "Another");
    root.makeDirectory(std::string(kApp) + "/Contents/XPCServices/.hidden.xpc");
    std::vector<std::string> identifiers;
    for (const auto& bundle : xpcServiceBundles(fnd::Bundle(root(kApp)))) {
        identifiers.push_back(bundle.bundleIdentifier().value_or("?"));
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"com.tarvelon.Another", "com.tarvelon.Velmora"}));
    EXPECT_TRUE(xpcServiceBundles(fnd::Bundle(root("/nothing"))).empty());

    // A service bundle outside an application has no application to admit.
    writeInfo(root, "/Loose.xpc", "com.tarvelon.Loose", "Loose");
    EXPECT_THROW(Server::forXPCService(fnd::Bundle(root("/Loose.xpc"))), std::runtime_error);
}

}  // namespace
}  // namespace tarvelon::platform::xpc
