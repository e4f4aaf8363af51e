// The wizard's service in this test process, which the signing database makes a program of the
// test team: same-team clients over the real XPC stand-in, the system-extension stand-in's state, a
// test extension service for "checkFullDiskAccess", a recording SysextService on the daemon socket
// and MDMOverrides.plist fixtures under a temporary root.

#include "app/wizard/permissions_xpc_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/connection/daemon_connection.h"
#include "app/extension/system_extension_requests.h"
#include "common/permissions/full_disk_access.h"
#include "common/xpc/daemon_to_extension.h"
#include "platform/foundation/continuous_clock.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/xpc/client.h"
#include "platform/xpc/peer_requirement.h"
#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/fake_code_identities.h"
#include "testing/matchers.h"
#include "testing/sysext_test_service.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
namespace sx = platform::system_extensions;
namespace v1 = agent::darwin::v1;
namespace xpc = platform::xpc;
using ::testing::HasSubstr;
using Status = ExtensionInstallResult::InstallStatus;
using RegistrationState = SetupState::Agent::RegistrationState;
using ExtensionState = SetupState::Agent::ExtensionState;

constexpr const char* kOverrides = "/Library/Application Support/com.apple.TCC/MDMOverrides.plist";
constexpr const char* kAgentConfig = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";
const std::string kMissingSocket =
    fnd::genericErrorDescription("Tarvelon.DaemonConnection.Errors", 0);  // socketNotFound

class WizardService : public ::testing::Test {
protected:
    WizardService() {
        bundlePath = bundle.build(root);
        bundle.signAsOneTeam(root);
        root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    }

    ~WizardService() override {
        server.reset();
        if (extension) extension->stop();
    }

    PermissionsXPCServer::Collaborators collaborators() {
        PermissionsXPCServer::Collaborators made;
        made.configCheck = [this] {
            // Overlapping checks would race on a real checker's cache.
            if (checksInFlight.fetch_add(1) != 0) overlappingChecks = true;
            std::this_thread::yield();
            checksInFlight.fetch_sub(1);
            return registration.load();
        };
        made.catalog = [this]() -> const Catalog& { return catalog; };
        made.extensionRequests = std::make_shared<SystemExtensionRequestHandler>(
            std::make_shared<sx::SystemExtensionManager>(sx::SystemExtensionManager::defaultStatePath(), bundlePath),
            "com.tarvelon.sysext",
            [this] { return common::ExtensionConnection::forApplication(fnd::Bundle(bundlePath)); }, clock);
        made.extensionFullDiskAccess = [this] {
            return common::ExtensionConnection::forApplication(fnd::Bundle(bundlePath)).checkFullDiskAccess();
        };
        made.storedFilterStatus = [this] { return settings.store().filterPreauthorizationStatus; };
        made.daemonFullDiskAccess = [] { return common::hasFullDiskAccess(); };
        made.mdmOverridesPath = root(kOverrides);
        return made;
    }

    void startServer() {
        server = std::make_unique<PermissionsXPCServer>(collaborators());
        server->start();
    }

    xpc::Client client() const {
        return xpc::Client::forMachService(WizardToDaemon::kMachServiceName, xpc::teamRequirement(testing::kTestTeam));
    }

    // The extension's service answering "checkFullDiskAccess" with `access`, or failing without one.
    void serveExtension(std::optional<bool> access) {
        extension = common::DaemonToExtension::makeServer(
            fnd::Bundle(bundlePath + "/Contents/Library/SystemExtensions/com.tarvelon.sysext.systemextension"));
        extension->registerRoute(common::DaemonToExtension::checkFullDiskAccess(), [access] {
            if (!access) throw std::runtime_error("Full Disk Access cannot be read");
            return *access;
        });
        extension->start();
    }

    static void installCopy(bool awaitingUserApproval) {
        sx::ExtensionCopy copy;
        copy.identifier = "com.tarvelon.sysext";
        copy.version = "1.0.0";
        copy.enabled = !awaitingUserApproval;
        copy.awaitingUserApproval = awaitingUserApproval;
        sx::SystemExtensionsState state;
        state.extensions.push_back(copy);
        testing::writeSystemExtensionsState(state);
    }

    void serveDaemon() { daemon.emplace(sysext, DaemonConnection::socketPath()); }

    testing::TempRoot root;
    testing::ApplicationBundle bundle;
    std::string bundlePath;
    fnd::ManualContinuousClock clock;
    Catalog catalog;
    common::Settings settings{fnd::URL::fileURL(root("/daemonconfig.json"))};
    std::atomic<AgentRegistrationCheck> registration{AgentRegistrationCheck::registered};
    std::atomic<int> checksInFlight{0};
    std::atomic<bool> overlappingChecks{false};
    testing::RecordingSysextService sysext;
    std::optional<testing::GrpcTestServer> daemon;
    std::unique_ptr<xpc::Server> extension;
    std::unique_ptr<PermissionsXPCServer> server;
};

TEST_F(WizardService, InstallRequestsGoThroughTheCatalogAndTheDaemon) {
    startServer();
    const auto send = [&](const std::string& id) { return client().send(WizardToDaemon::installExtension(), id); };
    EXPECT_EQ(send("com.example.other"),
              ExtensionInstallResult("com.example.other", Status::error, "Missing from catalog"));
    EXPECT_EQ(send("com.tarvelon.app"),
              ExtensionInstallResult("com.tarvelon.app", Status::unsupported,
                                     "This bundle does not need system extension permissions"));
    EXPECT_EQ(send("com.tarvelon.sysext"),
              ExtensionInstallResult("com.tarvelon.sysext", Status::error, kMissingSocket));

    serveDaemon();
    v1::InstallSysextResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL);
    sysext.setReply("InstallSysext", reply);
    EXPECT_EQ(send("com.tarvelon.sysext"), ExtensionInstallResult("", Status::awaitingUserApproval));
    reply.set_status(v1::SYSEXT_STATUS_INSTALLED);
    reply.set_error("extension is already installed and up-to-date");
    sysext.setReply("InstallSysext", reply);
    EXPECT_EQ(send("com.tarvelon.sysext"),
              ExtensionInstallResult("", Status::installed, "extension is already installed and up-to-date"));
    sysext.setStatus("InstallSysext", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
    EXPECT_EQ(send("com.tarvelon.sysext"),
              ExtensionInstallResult("com.tarvelon.sysext", Status::error, "internalError (13): broken"));
}

TEST_F(WizardService, FilterApprovalRequestsGoThroughTheCatalogAndTheDaemon) {
    startServer();
    const auto send = [&](const std::string& id) {
        return client().send(WizardToDaemon::requestContentFilterApproval(), id);
    };
    EXPECT_EQ(send("com.example.other"), FilterApprovalStatus::unsupported());
    EXPECT_EQ(send("com.microsoft.wdav.netext"), FilterApprovalStatus::unsupported());
    EXPECT_EQ(send("com.tarvelon.sysext"), FilterApprovalStatus::error(kMissingSocket));

    serveDaemon();
    EXPECT_EQ(send("com.tarvelon.sysext"), FilterApprovalStatus::approved());
    v1::PreauthorizeNetworkFilterResponse reply;
    reply.set_error("the user declined");
    sysext.setReply("PreauthorizeNetworkFilter", reply);
    EXPECT_EQ(send("com.tarvelon.sysext"), FilterApprovalStatus::denied("the user declined"));
    sysext.setStatus("PreauthorizeNetworkFilter", grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
    EXPECT_EQ(send("com.tarvelon.sysext"), FilterApprovalStatus::error("unavailable (14): gone"));
}

TEST_F(WizardService, AgentStateFollowsEachRegistrationOutcome) {
    root.writeFile("/Library/Preferences/com.apple.TimeMachine.plist", "readable");
    startServer();
    const struct {
        AgentRegistrationCheck check;
        RegistrationState expected;
    } rows[] = {{AgentRegistrationCheck::registered, RegistrationState::registered},
                {AgentRegistrationCheck::initializing, RegistrationState::registering},
                {AgentRegistrationCheck::fileNotFound, RegistrationState::notInstalled},
                {AgentRegistrationCheck::failed, RegistrationState::error}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(caseName(row.check)));
        registration = row.check;
        SetupState::Agent expected;
        expected.registrationState = row.expected;
        expected.isFullDiskAccessEnabled = true;  // the daemon's own; no extension installed
        EXPECT_EQ(client().send(WizardToDaemon::currentAgentState()), expected);
    }
}

TEST_F(WizardService, ExtensionStateKeepsTheFlagsSetBeforeAFailure) {
    startServer();
    const auto extensionState = [&] { return client().send(WizardToDaemon::currentAgentState()); };

    installCopy(/*awaitingUserApproval=*/true);
    EXPECT_EQ(extensionState().extensionState, (ExtensionState{true, false, false, false}));

    installCopy(/*awaitingUserApproval=*/false);
    serveExtension(std::nullopt);
    auto failed = extensionState();
    EXPECT_EQ(failed.extensionState, (ExtensionState{true, true, false, false}));
    ASSERT_TRUE(failed.lastError);
    EXPECT_THAT(*failed.lastError, HasSubstr("Full Disk Access cannot be read"));

    extension->stop();
    serveExtension(true);
    settings.perform([](common::Settings::Store& store, const fnd::URL&) {
        store.filterPreauthorizationStatus = common::FilterPreauthorizationStatus::approved;
    });
    const auto answered = extensionState();
    EXPECT_EQ(answered.extensionState, (ExtensionState{true, true, true, true}));
    EXPECT_EQ(answered.lastError, std::nullopt);
}

TEST_F(WizardService, ConcurrentAgentStateRequestsAgreeAndNeverOverlapTheCheck) {
    startServer();
    registration = AgentRegistrationCheck::initializing;
    std::vector<std::future<SetupState::Agent>> replies;
    for (int i = 0; i < 16; ++i) {
        replies.push_back(
            std::async(std::launch::async, [&] { return client().send(WizardToDaemon::currentAgentState()); }));
    }
    for (auto& reply : replies) EXPECT_EQ(reply.get().registrationState, RegistrationState::registering);
    EXPECT_FALSE(overlappingChecks);
}

TEST_F(WizardService, EnvironmentReportsTheAgentsOverridesOnly) {
    startServer();
    const auto plist = [](std::initializer_list<const char*> keys) {
        fnd::Value top = fnd::Value::object();
        for (const auto* key : keys) top.set(key, fnd::Value::object());
        return fnd::writePropertyList(top, fnd::PropertyListFormat::xml);
    };
    const struct {
        std::string name;
        std::optional<std::string> file;
        bool managed;
        bool error;
    } rows[] = {
        {"no file", std::nullopt, false, false},
        {"the agent's key", plist({"com.microsoft.wdav", "com.tarvelon.app"}), true, false},
        {"a key without the dot", plist({"com.tarvelon"}), false, false},
        {"a list at the top", fnd::writePropertyList(fnd::Value::array()), false, false},
        {"malformed", std::string("<plist><dict><key>com.tarvelon.app"), false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.file) root.writeFile(kOverrides, *row.file);
        const auto environment = client().send(WizardToDaemon::environmentState());
        EXPECT_EQ(environment.isManaged, row.managed);
        EXPECT_EQ(environment.lastError.has_value(), row.error);
    }
    // A FIFO at the path (no writer) is refused at once rather than waited on.
    fnd::removeItem(root(kOverrides));
    ASSERT_EQ(::mkfifo(root(kOverrides).c_str(), 0600), 0);
    const auto environment = client().send(WizardToDaemon::environmentState());
    EXPECT_FALSE(environment.isManaged);
    EXPECT_TRUE(environment.lastError);
}

TEST_F(WizardService, UsageIsRecordedAndItsFailureIsTheRoutesFailure) {
    startServer();
    const std::string text = "usage";
    client().send(WizardToDaemon::wizardUsage(), WizardUsageData{{text.begin(), text.end()}, {}});
    EXPECT_EQ(fnd::readFile(root("/Library/Application Support/Tarvelon/Wizard/wizard-usage.log")), "usage");
    fnd::removeItem(root("/Library/Application Support/Tarvelon/Wizard"));
    root.writeFile("/Library/Application Support/Tarvelon/Wizard/wizard-usage.log/inner", "");
    EXPECT_THAT([&] { client().send(WizardToDaemon::wizardUsage(), WizardUsageData{}); },
                testing::ThrowsXPCError(xpc::XPCErrorKind::handlerError, HasSubstr("wizard-usage.log")));
}

TEST_F(WizardService, WithoutATeamIdentifierNothingIsServed) {
    bundle.signAsOneTeam(root, std::nullopt);
    server = std::make_unique<PermissionsXPCServer>(collaborators());
    EXPECT_THAT([&] { server->start(); },
                ::testing::ThrowsMessage<std::runtime_error>("This server does not have a team identifier"));
    EXPECT_FALSE(std::filesystem::exists(xpc::machServiceSocketPath(WizardToDaemon::kMachServiceName)));
}

TEST_F(WizardService, AnOrdinaryUserOfTheTeamIsAdmittedAndAnotherTeamIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping privileges needs root";
    root.writeFile("/Library/Preferences/com.apple.TimeMachine.plist", "readable");
    startServer();
    ::chmod(root.path().c_str(), 0755);
    // An ordinary user may not read the root server's program image, so the child judges the server
    // through a fake identity; the server judges the child through the signing database.
    testing::FakeCodeIdentities identities;
    identities.setSigned(::getpid(), testing::teamSignature("com.tarvelon.app", testing::kTestTeam));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        try {
            const auto asUser = xpc::Client::forMachService(WizardToDaemon::kMachServiceName,
                                                            xpc::teamRequirement(testing::kTestTeam, identities));
            ::_exit(asUser.send(WizardToDaemon::isAgentFullDiskAccessEnabled()) ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The same program under another team's signature is refused, whatever its user.
    platform::security::SigningDatabase::write(
        {{fnd::resolvingSymlinks("/proc/self/exe"), testing::teamSignature("com.example.tool", "OTHERTEAM1")}});
    EXPECT_THAT(
        [&] {
            xpc::Client::forMachService(WizardToDaemon::kMachServiceName, xpc::teamRequirement("OTHERTEAM1"))
                .send(WizardToDaemon::isAgentFullDiskAccessEnabled());
        },
        testing::ThrowsXPCError(xpc::XPCErrorKind::peerRejected));
}

TEST_F(WizardService, TheStatusCommandReportsFullDiskAccessThroughThisServer) {
    root.writeFile("/Library/Preferences/com.apple.TimeMachine.plist", "readable");
    root.writeFile(kAgentConfig, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>AccountKey</key><string>account</string><key>AgentVersion</key><string>3.1.0</string>
<key>APIUrl</key><string>https://portal.example.com</string><key>APIKey</key><string>key</string>
<key>AgentID</key><integer>42</integer><key>OrganizationKey</key><string>organisation</string>
<key>Tags</key><string></string>
</dict></plist>)");
    const std::string executable = bundle.executablePath(root);
    std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
    std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
    ::chmod(executable.c_str(), 0755);
    bundle.signAsOneTeam(root);
    startServer();
    serveDaemon();
    const auto status = testing::runProcess({executable, "status", "--json"});
    EXPECT_EQ(status.exitStatus, 0) << status.standardError;
    EXPECT_THAT(status.standardOutput, HasSubstr(R"("agentFDA":true)"));
}

}  // namespace
}  // namespace tarvelon::app
