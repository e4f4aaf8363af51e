// The daemon client against the real daemon: `Tarvelon daemonctl run` from a test bundle under a
// temporary root, as a child process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/macos/sysex/network_extension_driver.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/application_bundle.h"
#include "testing/temp_root.h"

namespace tarvelon::agent::sysex {
namespace {

constexpr const char* kAgentFolder = "/Library/Application Support/Tarvelon/TarvelonAgent";

class RawRules final : public vlib::firewalldriver::RuleSet {
public:
    gostd::Result<std::string> MarshalJSON() const override { return std::string(R"([{"id":"allow-dns"}])"); }
    std::optional<gostd::Error> UnmarshalJSON(std::string_view) override { return std::nullopt; }
};

class RealDaemon : public ::testing::Test {
protected:
    RealDaemon() {
        bundle.build(root);
        const std::string executable = bundle.executablePath(root);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        bundle.signAsOneTeam(root);
        root.makeDirectory(kAgentFolder);  // as the installer does
        const std::string errors = root("/daemon.stderr");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execl(executable.c_str(), executable.c_str(), "daemonctl", "run", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    ~RealDaemon() override {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string errors() const {
        std::ifstream file(root("/daemon.stderr"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    bool listening() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (errors().find("GRPC server is listening.") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    pid_t pid_ = -1;
};

TEST_F(RealDaemon, ReportsItsStatusAndRefusesIsolationBeforePreauthorisation) {
    testsupport::LogLines log;
    ASSERT_TRUE(listening()) << errors();

    auto client = NewSystemExtensionClient();
    ASSERT_TRUE(client);
    const SysextStatusResult status = (*client)->GetSysextStatus();
    ASSERT_FALSE(status.err) << status.err->text();
    EXPECT_EQ(status.status.ExtensionStatus, "not_installed");
    EXPECT_EQ(status.status.NetworkFilterPreauthorizationStatus, "not_granted");
    EXPECT_FALSE(status.status.EdrEnabled);
    ASSERT_TRUE(status.status.HostIsolationStatus);
    EXPECT_EQ(status.status.HostIsolationStatus->host_isolation_activation_status(),
              v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED);
    EXPECT_EQ(status.status.HostIsolationStatus->rules(), "[]");
    (*client)->Close();

    auto driver = NewNetworkExtensionDriver();
    ASSERT_TRUE(driver) << driver.error();
    EXPECT_FALSE((*driver)->Enabled());
    EXPECT_EQ(*(*driver)->Rules()->MarshalJSON(), "[]");
    const auto refused = (*driver)->IsolateWithRules(RawRules());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(), "preauthorization required to isolate host");
    (*driver)->Close();
}

}  // namespace
}  // namespace tarvelon::agent::sysex
