// `extensionctl install`, `preauthorize-network-filter`, `extensionctl tamper-protection status` and
// `check-uninstall`: the real executable from a test bundle under a temporary root, run as a child
// process against a recording SysextService on the daemon socket, the system-extension state file
// and the extension's XPC service served by this test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/daemon_connection.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/sysext_test_service.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace v1 = agent::darwin::v1;
namespace fnd = platform::foundation;
namespace sx = platform::system_extensions;
using common::TamperProtectionStatus;
using common::TamperProtectionUserStatus;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kRootMessage = "This command must be run with root privileges\n";
constexpr const char* kInstalling =
    "Installing system extension. If prompted, please allow the extension in the \"Security\" settings panel.\n";
constexpr const char* kDialog =
    "Pre-authorizing network filter. Please click the \"Allow\" button in the dialog that appears.\n"
    "If no dialog appears, it likely means authorization has already been granted.\n";
constexpr const char* kSkipping = "Skipping check because system extension is not installed\n";

class ExtensionCommands : public ::testing::Test {
public:
    ExtensionCommands() { buildBundle(); }

    ~ExtensionCommands() override {
        if (extension) extension->stop();
    }

    void buildBundle() {
        bundlePath = bundle.build(root);
        const std::string executable = bundle.executablePath(root);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        bundle.signAsOneTeam(root);
    }

    void serveDaemon() { daemon.emplace(service, DaemonConnection::socketPath()); }

    // The extension's XPC service, answering `getTamperProtectionStatus` with `tamperProtection`.
    void serveExtension() {
        extension = common::DaemonToExtension::makeServer(
            fnd::Bundle(bundlePath + "/Contents/Library/SystemExtensions/com.tarvelon.sysext.systemextension"));
        extension->registerRoute(common::DaemonToExtension::getTamperProtectionStatus(), [this] {
            ++extensionRequests;
            std::lock_guard lock(mutex);
            return tamperProtection;
        });
        extension->start();
    }

    void setTamperProtection(TamperProtectionStatus status) {
        std::lock_guard lock(mutex);
        tamperProtection = status;
    }

    static void installCopy(bool enabled, bool awaitingUserApproval) {
        sx::SystemExtensionsState state;
        sx::ExtensionCopy copy;
        copy.identifier = "com.tarvelon.sysext";
        copy.version = "1.0.0";
        copy.enabled = enabled;
        copy.awaitingUserApproval = awaitingUserApproval;
        state.extensions.push_back(copy);
        testing::writeSystemExtensionsState(state);
    }

    testing::ProcessResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), bundle.executablePath(root));
        return testing::runProcess(arguments);
    }

    // The executable as the user "nobody": standard output and exit status.
    std::pair<std::string, int> runAsOrdinaryUser(const std::vector<std::string>& arguments) const {
        ::chmod(root.path().c_str(), 0755);
        int output[2];
        if (::pipe(output) != 0) return {"pipe failed", -1};
        const std::string executable = bundle.executablePath(root);
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            ::execv(executable.c_str(), argv.data());
            ::_exit(101);
        }
        ::close(output[1]);
        std::string printed;
        char buffer[256];
        for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
            printed.append(buffer, static_cast<size_t>(n));
        }
        ::close(output[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        return {printed, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
    }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    std::string bundlePath;
    testing::RecordingSysextService service;
    std::optional<testing::GrpcTestServer> daemon;
    std::unique_ptr<platform::xpc::Server> extension;
    std::atomic<int> extensionRequests{0};
    std::mutex mutex;  // guards tamperProtection
    TamperProtectionStatus tamperProtection;
};

const std::vector<std::vector<std::string>> kDaemonCommands = {{"extensionctl", "install"},
                                                               {"preauthorize-network-filter"}};

TEST_F(ExtensionCommands, AnOrdinaryUserGetsTheRootMessageAndTheDaemonIsNotAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    serveDaemon();
    for (const auto& arguments : kDaemonCommands) {
        SCOPED_TRACE(arguments[0]);
        const auto [printed, status] = runAsOrdinaryUser(arguments);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(printed, kRootMessage);
    }
    EXPECT_TRUE(service.calls().empty());
}

TEST_F(ExtensionCommands, WithoutTheDaemonSocketTheRequestErrorTakesTheErrorExit) {
    for (const auto& arguments : kDaemonCommands) {
        SCOPED_TRACE(arguments[0]);
        const auto result = run(arguments);
        EXPECT_EQ(result.exitStatus, 1);
        // Neither the installing nor the dialog lines: the connection failed before them.
        EXPECT_EQ(result.standardOutput, "Error making request: socketNotFound\n");
        EXPECT_THAT(result.standardError, HasSubstr("Error: socketNotFound"));
    }
}

TEST_F(ExtensionCommands, AFailedCallTakesTheErrorExitAfterTheCommandsOwnLines) {
    service.setStatus("InstallSysext", grpc::Status(grpc::StatusCode::UNKNOWN, "daemon failed"));
    service.setStatus("PreauthorizeNetworkFilter", grpc::Status(grpc::StatusCode::UNKNOWN, "daemon failed"));
    serveDaemon();
    const std::vector<std::string> ownLines = {kInstalling, kDialog};
    for (std::size_t i = 0; i < kDaemonCommands.size(); ++i) {
        SCOPED_TRACE(kDaemonCommands[i][0]);
        const auto result = run(kDaemonCommands[i]);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.standardOutput, ownLines[i] + "Error making request: unknown (2): daemon failed\n");
        EXPECT_THAT(result.standardError, HasSubstr("Error: unknown (2): daemon failed"));
    }
}

TEST_F(ExtensionCommands, InstallDropsTheReplyButLogsAFailedInstall) {
    v1::InstallSysextResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_ERROR);
    reply.set_error("activation request returned error 8");
    service.setReply("InstallSysext", reply);
    serveDaemon();

    const auto flagged = run({"extensionctl", "install", "--preauthorize"});
    EXPECT_EQ(flagged.exitStatus, 0) << flagged.standardError;
    EXPECT_EQ(flagged.standardOutput, kInstalling);
    EXPECT_THAT(flagged.standardError, HasSubstr("activation request returned error 8"));

    // The informational text of a successful install is not a failure to record.
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    reply.set_error("extension is already installed and up-to-date");
    service.setReply("InstallSysext", reply);
    const auto plain = run({"extensionctl", "install"});
    EXPECT_EQ(plain.exitStatus, 0) << plain.standardError;
    EXPECT_EQ(plain.standardOutput, kInstalling);
    EXPECT_THAT(plain.standardError, Not(HasSubstr("up-to-date")));

    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, "InstallSysext");
        EXPECT_FALSE(calls[i].hasDeadline);
        v1::InstallSysextRequest request;
        ASSERT_TRUE(request.ParseFromString(calls[i].request));
        EXPECT_EQ(request.bundle_id(), "");
        EXPECT_EQ(request.preauthorize_network_filter(), i == 0);
    }
}

TEST_F(ExtensionCommands, PreauthorizationPrintsBothLinesWhateverTheDaemonAnswers) {
    v1::PreauthorizeNetworkFilterResponse reply;
    reply.set_error("extension requires user approval");
    service.setReply("PreauthorizeNetworkFilter", reply);
    serveDaemon();

    const auto result = run({"preauthorize-network-filter"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, kDialog);
    EXPECT_THAT(result.standardError, HasSubstr("extension requires user approval"));
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "PreauthorizeNetworkFilter");
    EXPECT_EQ(calls[0].request, "");
    EXPECT_FALSE(calls[0].hasDeadline);
}

TEST_F(ExtensionCommands, TamperProtectionStatusFollowsTheUsersSettingThenThePortal) {
    serveExtension();
    struct Row {
        TamperProtectionStatus status;
        const char* printed;
    };
    const std::vector<Row> rows = {
        {{TamperProtectionUserStatus::unspecified, false}, "Tamper protection is disabled\n"},
        {{TamperProtectionUserStatus::unspecified, true}, "Tamper protection is enabled\n"},
        {{TamperProtectionUserStatus::disabled, true}, "Tamper protection is disabled\n"},
        {{TamperProtectionUserStatus::enabled, false}, "Tamper protection is enabled\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.printed);
        setTamperProtection(row.status);
        const auto result = run({"extensionctl", "tamper-protection", "status"});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, row.printed);
    }
    EXPECT_EQ(extensionRequests, 4);
}

TEST_F(ExtensionCommands, TamperProtectionStatusFailuresTakeTheErrorExit) {
    struct Row {
        const char* name;
        std::function<void(ExtensionCommands&)> arrange;
    };
    const std::vector<Row> rows = {
        {"extension not running", [](ExtensionCommands&) {}},
        {"no Mach service name",
         [](ExtensionCommands& test) {
             test.bundle.systemExtension->machServiceName.reset();
             test.buildBundle();
         }},
        {"no extension in the bundle",
         [](ExtensionCommands& test) {
             std::filesystem::remove_all(test.bundlePath + "/Contents/Library/SystemExtensions");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange(*this);
        const auto result = run({"extensionctl", "tamper-protection", "status"});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_THAT(result.standardOutput, StartsWith("Error checking tamper protection status: connectionInvalid"));
        EXPECT_THAT(result.standardError, HasSubstr("Error: connectionInvalid"));
    }
}

TEST_F(ExtensionCommands, CheckUninstallSkipsWhenNoEnabledCopyIsInstalled) {
    setTamperProtection({TamperProtectionUserStatus::enabled, true});
    serveExtension();
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Row> rows = {
        {"no copy", [] { testing::writeSystemExtensionsState({}); }},
        {"awaiting approval", [] { installCopy(false, true); }},
        {"installed but disabled", [] { installCopy(false, false); }},
        {"unreadable record", [this] { root.writeFile("/Library/SystemExtensions/state.json", "{"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        const auto result = run({"check-uninstall"});
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardOutput, kSkipping);
    }
    EXPECT_EQ(extensionRequests, 0);
}

TEST_F(ExtensionCommands, CheckUninstallRefusesOnlyWhileTamperProtectionIsInForce) {
    installCopy(true, false);
    serveExtension();

    setTamperProtection({TamperProtectionUserStatus::disabled, true});
    const auto allowed = run({"check-uninstall"});
    EXPECT_EQ(allowed.exitStatus, 0) << allowed.standardError;
    EXPECT_EQ(allowed.standardOutput, "");

    setTamperProtection({TamperProtectionUserStatus::unspecified, true});
    const auto refused = run({"check-uninstall"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.standardOutput, "Cannot uninstall the agent while tamper protection is active!\n");
    EXPECT_THAT(refused.standardError, HasSubstr("Error: tamperProtectionActive"));
    EXPECT_EQ(extensionRequests, 2);
}

TEST_F(ExtensionCommands, CheckUninstallAllowsRemovalWhenTheExtensionDoesNotAnswer) {
    installCopy(true, false);
    const auto result = run({"check-uninstall"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_THAT(result.standardOutput, StartsWith("Error checking system extension status: connectionInvalid"));
}

}  // namespace
}  // namespace tarvelon::app
