// The built extension executable, started from a test bundle under a temporary root and driven
// over its XPC endpoint as the daemon drives it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/config/edr_config.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/security/code_signing.h"
#include "testing/application_bundle.h"
#include "testing/temp_root.h"

extern char** environ;

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;

const std::string kToken = R"({"pid":501,"pidVersion":3,"asid":1,"ruid":501,"euid":0,"auid":501,"rgid":20,"egid":20})";
const std::string kProcess =
    R"({"audit_token":)" + kToken +
    R"(,"ppid":1,"signing_id":"com.apple.ls","team_id":null,"cdhash":"AAECAwQFBgcICQoLDA0ODxAREhM=",)"
    R"("executable":{"path":"/bin/ls"},"tty":{"path":"/dev/ttys001"},)"
    R"("start_time":{"tv_sec":1700000000,"tv_usec":250000}})";
const std::string kExec = R"({"event_type":9,"time":{"tv_sec":1700000001,"tv_nsec":5},"process":)" + kProcess +
                          R"(,"event":{"target":)" + kProcess +
                          R"(,"args":["ls","-l"],"env":[],"cwd":{"path":"/tmp"}}})";

constexpr const char* kEvents = "/Library/Application Support/Tarvelon/TarvelonAgent/events";

class ExtensionProcess : public ::testing::Test {
protected:
    ExtensionProcess() {
        bundle.build(root);
        const auto executable = *bundle.systemExtensionExecutablePath(root);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(SYSEXT_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    }

    ~ExtensionProcess() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts the extension with standard error in a file, and waits until it serves.
    void start(const std::string& replay = {}) {
        ::setenv("TARVELON_ES_REPLAY", replay.c_str(), 1);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, root("/sysext.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string executable = *bundle.systemExtensionExecutablePath(root);
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::unsetenv("TARVELON_ES_REPLAY");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            try {
                daemon().checkTamperProtection();
                return;
            } catch (const std::exception&) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    common::ExtensionConnection daemon() const {
        return common::ExtensionConnection::forApplication(fnd::Bundle(root(bundle.path)), identities);
    }

    std::string log() const { return fnd::readFile(root("/sysext.log")); }

    int waitForExit() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::size_t payloadFileCount() const {
        std::size_t count = 0;
        if (!std::filesystem::exists(root(kEvents))) return 0;
        for (const auto& entry : std::filesystem::directory_iterator(root(kEvents))) {
            if (entry.path().string().ends_with(".json.zst")) ++count;
        }
        return count;
    }

    static common::EDRConfig processData() {
        common::EDRConfig config;
        config.settings.enableProcessData = true;
        return config;
    }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    platform::security::SystemCodeIdentityProvider identities;
    pid_t pid = -1;
};

TEST_F(ExtensionProcess, StartsWithoutASavedConfigurationAndServesTheRoutes) {
    start();
    const auto daemon = this->daemon();
    EXPECT_FALSE(daemon.checkTamperProtection());
    EXPECT_FALSE(daemon.checkFullDiskAccess());
    EXPECT_EQ(daemon.getTamperProtectionStatus(), common::TamperProtectionStatus{});
    EXPECT_THROW(daemon.hostIsolationCommandChanged(), platform::xpc::XPCError);
    EXPECT_TRUE(daemon.retrieveEventPayloads({processData(), std::nullopt}).empty());
    daemon.updateConfig(processData());
    daemon.setTamperProtectionUserStatus(common::TamperProtectionUserStatus::enabled);
    EXPECT_TRUE(daemon.checkTamperProtection());
    daemon.setExtensionUpdateInProgress(true);
    daemon.recordSyncResult({true, {}, std::nullopt});
    daemon.dumpEvents(fnd::URL::fileURL(root("/dump.json")));
    EXPECT_TRUE(fnd::fileExists(root("/dump.json")));

    const std::string text = log();
    EXPECT_NE(text.find("Starting system extension version 1.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Early-boot activation successful"), std::string::npos) << text;
}

TEST_F(ExtensionProcess, ReplayedEventsBecomePayloadFilesAndSigtermFlushesTheRest) {
    processData().save();
    root.writeFile("/replay.jsonl", kExec + "\n");
    start(root("/replay.jsonl"));
    EXPECT_EQ(log().find("Early-boot activation successful"), std::string::npos) << log();

    const auto payloads = daemon().retrieveEventPayloads({processData(), std::nullopt});
    ASSERT_EQ(payloads.size(), 1u) << log();
    EXPECT_EQ(payloads[0].eventCount, 1);
    EXPECT_TRUE(fnd::fileExists(payloads[0].url.path()));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0);
}

TEST_F(ExtensionProcess, SigtermWritesQueuedEventsToAPayloadFile) {
    processData().save();
    root.writeFile("/replay.jsonl", kExec + "\n");
    start(root("/replay.jsonl"));
    EXPECT_EQ(payloadFileCount(), 0u);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(waitForExit(), 0) << log();
    EXPECT_EQ(payloadFileCount(), 1u) << log();
}

TEST_F(ExtensionProcess, WithoutAMachServiceItIdlesWithoutAnEndpoint) {
    bundle.systemExtension->machServiceName.reset();
    bundle.build(root);
    ::setenv("TARVELON_ES_REPLAY", "", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, root("/sysext.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string executable = *bundle.systemExtensionExecutablePath(root);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("Initializing XPC connection failed") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still alive
}

}  // namespace
}  // namespace tarvelon::sysext
