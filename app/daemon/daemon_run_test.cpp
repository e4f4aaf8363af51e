// `daemonctl run` as the launch daemon: the real executable from a test bundle under a temporary
// root, as a child process, reached through its socket with sysext-call and through the setup
// wizard's XPC service.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/wizard/wizard_messages.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/file_system.h"
#include "platform/xpc/client.h"
#include "platform/xpc/peer_requirement.h"
#include "platform/xpc/server.h"
#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/sysext_test_service.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace xpc = platform::xpc;
namespace EDR = common::DaemonToVelmora::EDR;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr const char* kAgentFolder = "/Library/Application Support/Tarvelon/TarvelonAgent";

// Polls a condition until it holds or the generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
    const auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The daemon child: standard output through a pipe, standard error to a file.
class DaemonProcess {
public:
    DaemonProcess(const std::string& executable, const std::string& errorPath, mode_t mask) : errorPath_(errorPath) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::vector<std::string> arguments = {executable, "daemonctl", "run"};
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int error = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::umask(mask);
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::dup2(error, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        ::close(error);
        output_ = pipeEnds[0];
    }

    ~DaemonProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }

    // Standard output up to and including the first line holding `text`; empty past the deadline.
    std::string waitForOutput(const std::string& text) {
        const auto end = Clock::now() + kDeadline;
        while (stdout_.find(text) == std::string::npos && Clock::now() < end) {
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t read = ::read(output_, buffer, sizeof buffer);
            if (read <= 0) break;
            stdout_.append(buffer, static_cast<std::size_t>(read));
        }
        return stdout_.find(text) == std::string::npos ? std::string() : stdout_;
    }

    std::string errors() const {
        std::ifstream file(errorPath_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    bool logged(const std::string& line) {
        return eventually([&] { return errors().find(line) != std::string::npos; });
    }

    // The exit status after the signal, or -1 when it ended otherwise.
    int signalAndWait(int signal) {
        ::kill(pid_, signal);
        return waitForExit();
    }

    int waitForExit() {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string errorPath_;
    std::string stdout_;
};

class DaemonRun : public ::testing::Test {
protected:
    DaemonRun() {
        bundle.build(root);
        const std::string executable = bundle.executablePath(root);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        bundle.signAsOneTeam(root);
    }

    std::unique_ptr<DaemonProcess> start(mode_t mask = 022) {
        return std::make_unique<DaemonProcess>(bundle.executablePath(root), root("/daemon.stderr"), mask);
    }

    std::string socket() const { return root(std::string(kAgentFolder) + "/daemon.sock"); }

    static testing::ProcessResult call(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), SYSEXT_CALL);
        return testing::runProcess(arguments);
    }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
};

TEST_F(DaemonRun, ReplacesALeftoverSocketServesOwnerOnlyAndEndsOnSIGTERM) {
    root.writeFile(std::string(kAgentFolder) + "/daemon.sock", "left over");
    auto daemon = start(000);

    const std::string output = daemon->waitForOutput("Daemon started");
    EXPECT_TRUE(std::regex_match(output, std::regex("[A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d Daemon started\n")))
        << output;
    ASSERT_TRUE(daemon->logged("GRPC server is listening.")) << daemon->errors();
    struct stat info {};
    ASSERT_EQ(::lstat(socket().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    const testing::ProcessResult reply = call({"DisableEDR"});
    EXPECT_EQ(reply.exitStatus, 0) << reply.standardError;
    EXPECT_THAT(reply.standardOutput, HasSubstr("EDR is not active"));

    EXPECT_EQ(daemon->signalAndWait(SIGTERM), 0) << daemon->errors();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket())));
}

TEST_F(DaemonRun, EndsCleanlyOnSIGTERMRightAfterStarting) {
    root.makeDirectory(kAgentFolder);
    auto daemon = start();
    ASSERT_FALSE(daemon->waitForOutput("Daemon started").empty());
    EXPECT_EQ(daemon->signalAndWait(SIGTERM), 0) << daemon->errors();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket())));
}

TEST_F(DaemonRun, WithoutTheSocketFolderServesOnWithoutGRPC) {
    auto daemon = start();
    ASSERT_FALSE(daemon->waitForOutput("Daemon started").empty());
    ASSERT_TRUE(daemon->logged("Event loop shutdown complete")) << daemon->errors();
    const std::string errors = daemon->errors();
    EXPECT_THAT(errors, HasSubstr("Error listening for clients: "));
    EXPECT_LT(errors.find("Error listening for clients: "), errors.find("Gracefully shutting down gRPC event loop"));

    // The wizard still reaches the daemon; without the probed file it has no Full Disk Access.
    const auto client =
        xpc::Client::forMachService(WizardToDaemon::kMachServiceName, xpc::teamRequirement(testing::kTestTeam));
    std::optional<bool> access;
    EXPECT_TRUE(eventually([&] {
        try {
            access = client.send(WizardToDaemon::isAgentFullDiskAccessEnabled());
            return true;
        } catch (const xpc::XPCError&) {
            return false;
        }
    }));
    EXPECT_EQ(access, std::optional<bool>(false));
    EXPECT_EQ(daemon->signalAndWait(SIGTERM), 0);
}

TEST_F(DaemonRun, AnUnremovableStaleEntryFailsTheStart) {
    root.writeFile(std::string(kAgentFolder) + "/daemon.sock/kept", "kept");
    auto daemon = start();
    EXPECT_EQ(daemon->waitForExit(), 1);
    EXPECT_THAT(daemon->errors(), HasSubstr("Unable to remove socket. GRPC server failed to start up."));
    EXPECT_THAT(daemon->errors(), HasSubstr("Error: "));
    EXPECT_TRUE(std::filesystem::exists(socket() + "/kept"));
}

TEST_F(DaemonRun, ASavedConfigurationAsksTheUploaderForANewOne) {
    root.writeFile(std::string(kAgentFolder) + "/EDRConfig.plist", "saved");
    std::mutex mutex;
    std::vector<EDR::FetchConfigRequest> fetches;
    xpc::prepareSocketFolder(xpc::xpcServiceFolder(), 0700);
    xpc::Server velmora(xpc::xpcServiceSocketPath("com.tarvelon.Velmora"),
                        xpc::executableRequirement(bundle.executablePath(root)), 0600);
    velmora.registerRoute(common::DaemonToVelmora::edrFetchConfig(), [&](const EDR::FetchConfigRequest& request) {
        std::lock_guard lock(mutex);
        fetches.push_back(request);
        return EDR::UploadEventsResult::syncFailed(
            common::VelmoraError(common::VelmoraError::Operation::sync, "test uploader"));
    });
    velmora.start();

    auto daemon = start();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !fetches.empty();
    })) << daemon->errors();
    EXPECT_EQ(daemon->signalAndWait(SIGTERM), 0);
    velmora.stop();
}

TEST_F(DaemonRun, ReplacesAnOlderInstalledExtensionOnceAndLogsIt) {
    namespace sx = platform::system_extensions;
    root.makeDirectory(kAgentFolder);
    testing::writeSystemExtensionsState(
        sx::SystemExtensionsState{{}, {sx::ExtensionCopy{"com.tarvelon.sysext", "0.9.0", true, false, false}}});

    auto daemon = start();
    ASSERT_TRUE(daemon->logged("Extension successfully updated to current version: 1.0.0")) << daemon->errors();
    const std::string errors = daemon->errors();
    EXPECT_THAT(errors, HasSubstr("Extension is already installed (version 0.9.0); updating if needed"));
    EXPECT_THAT(errors, HasSubstr("Installed extension version is 0.9.0; proposed version is 1.0.0"));
    EXPECT_EQ(errors.find("Attempting to update extension"), errors.rfind("Attempting to update extension"));
    EXPECT_EQ(testing::systemExtensionsState().extensions,
              (std::vector<sx::ExtensionCopy>{{"com.tarvelon.sysext", "1.0.0", true, false, false}}));
    EXPECT_EQ(daemon->signalAndWait(SIGTERM), 0);
}

}  // namespace
}  // namespace tarvelon::app
