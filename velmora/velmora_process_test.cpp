// The built `Velmora` in a test application bundle, started on demand by a small client that plays
// the bundle's main executable, against the test portal over HTTPS. Error reports go to a second,
// plain loopback portal named by ErrorReporting.plist.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/config/agent_config.h"
#include "common/locations/shared_locations.h"
#include "common/payloads/event_payload_file_coordinator.h"
#include "common/reporting/bugsnag_settings.h"
#include "common/xpc/daemon_to_extension.h"
#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/application_bundle.h"
#include "testing/cert_chain.h"
#include "testing/child_process.h"
#include "testing/system_extensions.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "testing/zip_writer.h"
#include "velmora/sync_records.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
namespace EDR = common::DaemonToVelmora::EDR;
namespace SIEM = common::DaemonToVelmora::SIEM;
using common::EDRConfig;
using common::EventPayload;
using common::VelmoraError;
using ::testing::HasSubstr;
using testing::TestPortal;
using Attempt = EventPayload::UploadAttempt;

constexpr const char* kServiceKey = "0123456789abcdef0123456789abcdef";

std::string ruleArchive() {
    return testing::ZipWriter()
        .addFile("tags/macos/rules.toml", "[[file_event]]\nfile = { extension = \"sh\" }\n")
        .finish();
}

// Every process whose program is the file at `path`.
std::vector<pid_t> processesRunning(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto program = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && program == path) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

class VelmoraProcess : public ::testing::Test {
protected:
    VelmoraProcess() {
        testing::trustChain(chain);
        reports.setDefault(TestPortal::Route::other, {200, "OK"});
        bundle.build(root);
        install(VELMORA_TEST_CLIENT, bundle.executablePath(root));
        install(VELMORA_EXECUTABLE, bundle.velmoraExecutablePath(root));
        root.makeDirectory(std::string(kAgentFolder) + "/events");

        common::BugsnagSettings settings;
        settings.notifyURL = reports.url("/");
        settings.apiKey = kServiceKey;
        root.writeFile("/Library/Application Support/Tarvelon/ErrorReporting.plist", fnd::encodePropertyList(settings));
    }

    ~VelmoraProcess() override {
        for (const pid_t pid : processesRunning(bundle.velmoraExecutablePath(root))) ::kill(pid, SIGKILL);
    }

    static void install(const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
    }

    void enrol() {
        common::AgentConfig agent;
        agent.agentVersion = "4.5.6";
        agent.apiURLString = portal.apiURL();
        agent.apiKey = "key";
        agent.agentID = 42;
        root.writeFile(std::string(kAgentFolder) + "/AgentConfig.plist", fnd::encodePropertyList(agent));
    }

    // Payload files written by the payload store itself, handed out as the extension hands them.
    std::vector<EventPayload> storePayloads(int count) {
        common::EventPayloadFileCoordinator store(common::EventPayloadFileCoordinator::LogType::edr,
                                                  common::agentDirectory().appendingPathComponent("events", true));
        for (int i = 0; i < count; ++i) store.storePayload("{\"event\":" + std::to_string(i) + "}\n", i + 1);
        return store.retrievePendingUploads();
    }

    // The reply as the client printed it, decoded; a failed call fails the test.
    template <class Reply, class Message>
    Reply call(const std::string& route, const Message& message) {
        const auto result = testing::runProcess(
            {bundle.executablePath(root), root(bundle.path), root("/velmora.log"), route, fnd::encodeJSON(message)});
        EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << serviceLog();
        return fnd::decodeJSON<Reply>(result.standardOutput);
    }
    EDR::UploadEventsResult upload(const std::vector<EventPayload>& payloads, const EDRConfig& config) {
        return call<EDR::UploadEventsResult>("edr_uploadEventsToServer", EDR::UploadEventsRequest{payloads, config});
    }
    EDR::UploadEventsResult fetch(EDR::FetchConfigRequest request = {"0", false}) {
        return call<EDR::UploadEventsResult>("edr_fetchConfig", request);
    }

    std::string serviceLog() const {
        return fnd::fileExists(root("/velmora.log")) ? fnd::readFile(root("/velmora.log")) : std::string();
    }

    // A sync reply: storage URLs by name (a name holding "://" is taken as a whole URL), rule sets
    // by name as (hash, archive name), and a configuration.
    std::string syncReply(const std::vector<std::string>& storage,
                          const std::vector<std::tuple<std::string, std::string, std::string>>& rulesets = {},
                          std::optional<std::string> version = std::nullopt) const {
        fnd::Value reply = fnd::Value::object();
        reply.set("time", fnd::Value(1000));
        fnd::Value::Array urls;
        for (const auto& name : storage) {
            urls.emplace_back(name.find("://") != std::string::npos ? name : portal.storageURL(name, "sig=x"));
        }
        reply.set("presigned_urls", fnd::Value(urls));
        if (!rulesets.empty()) {
            fnd::Value configs = fnd::Value::object();
            for (const auto& [name, hash, archive] : rulesets) {
                fnd::Value ruleset = fnd::Value::object();
                ruleset.set("label_hash", fnd::Value(hash));
                ruleset.set("label_url", fnd::Value(portal.archiveURL(archive)));
                configs.set(name, ruleset);
            }
            reply.set("label_configs", configs);
        }
        if (version) {
            reply.set("override_version", fnd::Value(*version));
            fnd::Value settings = fnd::Value::object();
            settings.set("BeaconInterval", fnd::Value(77));
            settings.set("siem_base_retry_interval", fnd::Value(9));
            fnd::Value override = fnd::Value::object();
            override.set("Config", settings);
            reply.set("override_config", override);
        }
        return fnd::writeJSON(reply);
    }

    static constexpr const char* kAgentFolder = "/Library/Application Support/Tarvelon/TarvelonAgent";

    testing::TempRoot root;
    testing::LogCapture logs;
    testing::CertChain chain;
    TestPortal portal{chain};
    TestPortal reports;
    testing::ApplicationBundle bundle;
};

const EDR::UploadEventsResult::SyncCompleted& completed(const EDR::UploadEventsResult& result) {
    if (const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&result.value())) {
        ADD_FAILURE() << "syncFailed: " << failed->error.description();
    }
    static const EDR::UploadEventsResult::SyncCompleted none;
    const auto* value = std::get_if<EDR::UploadEventsResult::SyncCompleted>(&result.value());
    return value ? *value : none;
}

TEST_F(VelmoraProcess, UploadStoresNotifiesAndHandsBackTheNewConfiguration) {
    enrol();
    const std::string archive = ruleArchive();  // made once: an archive records the time it was made
    portal.putArchive("acme.zip", archive);
    const auto payloads = storePayloads(2);
    portal.enqueue(TestPortal::Route::sync, {200, syncReply({"a", "b"}, {{"acme", "h1", "acme.zip"}}, "v9")});

    const auto reply = completed(upload(payloads, EDRConfig()));

    ASSERT_TRUE(reply.configFromServer);
    EXPECT_EQ(reply.configFromServer->configVersion, "v9");
    EXPECT_EQ(reply.configFromServer->settings.beaconInterval, 77u);
    EXPECT_EQ(reply.configFromServer->labelHashesByRuleset, (std::map<std::string, std::string>{{"acme", "h1"}}));
    EXPECT_EQ(reply.uploadResults,
              (common::UploadResults{{payloads[0], Attempt::completed()}, {payloads[1], Attempt::completed()}}));
    EXPECT_EQ(portal.stored("a"), fnd::readFile(payloads[0].url.path()));
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).size(), 2u);
    EXPECT_EQ(fnd::readFile(root(std::string(kAgentFolder) + "/labels/acme.zip")), archive);
    EXPECT_THAT(serviceLog(), HasSubstr("Velmora service version 1.0.0 is starting"));
    EXPECT_THAT(serviceLog(), HasSubstr("Uploading events was successful!"));
}

TEST_F(VelmoraProcess, WithoutPayloadsTheUploadRouteFetchesWithItsConfigurationAndSIEMSendsNothing) {
    enrol();
    portal.putArchive("acme.zip", ruleArchive());
    root.writeFile(std::string(kAgentFolder) + "/labels/acme.zip", ruleArchive());
    portal.setDefault(TestPortal::Route::sync, {200, syncReply({}, {{"acme", "h1", "acme.zip"}}, "v9")});
    EDRConfig current(std::nullopt, "c1", {{"acme", "h1"}});

    // The current configuration goes into the sync body and, its hash being the portal's, nothing
    // is downloaded.
    const auto viaUpload = completed(upload({}, current));
    ASSERT_EQ(portal.journal(TestPortal::Route::sync).size(), 1u);
    const auto body = fnd::parseJSON(portal.journal(TestPortal::Route::sync)[0].body);
    EXPECT_EQ(*body.find("config"), fnd::Value("c1"));
    EXPECT_EQ(*body.find("label_configs")->find("acme"), fnd::Value("h1"));
    EXPECT_TRUE(portal.journal(TestPortal::Route::archive).empty());
    ASSERT_TRUE(viaUpload.configFromServer);
    EXPECT_EQ(viaUpload.configFromServer->configVersion, "v9");
    EXPECT_TRUE(viaUpload.uploadResults.empty());

    // A fetch compares with no configuration: the archive is fetched again. Its fields change nothing.
    const auto fetched = fetch({"0", false});
    EXPECT_EQ(fetch({"v7", true}), fetched);
    EXPECT_EQ(completed(fetched).configFromServer, viaUpload.configFromServer);
    EXPECT_EQ(portal.journal(TestPortal::Route::archive).size(), 2u);
    EXPECT_EQ(fnd::parseJSON(portal.journal(TestPortal::Route::sync)[1].body).find("config"), nullptr);

    const auto siem =
        call<SIEM::UploadEventsResult>("siem_uploadEventsToServer", SIEM::UploadEventsRequest{{}, current});
    EXPECT_EQ(siem, SIEM::UploadEventsResult::syncCompleted({}));
    EXPECT_EQ(portal.journal(TestPortal::Route::sync).size(), 3u);
}

TEST_F(VelmoraProcess, ALabelFailureWithholdsTheConfigurationOrFailsTheFetch) {
    enrol();
    const auto payloads = storePayloads(1);
    // A rule-set name that is no plain file name never reaches the disk.
    portal.setDefault(TestPortal::Route::sync, {200, syncReply({"a"}, {{"../escape", "h1", "acme.zip"}}, "v9")});

    const auto uploaded = completed(upload(payloads, EDRConfig()));
    EXPECT_EQ(uploaded.configFromServer, std::nullopt);
    EXPECT_EQ(uploaded.uploadResults, (common::UploadResults{{payloads[0], Attempt::completed()}}));

    const auto fetched = fetch();
    const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&fetched.value());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.operation(), VelmoraError::Operation::sync);
    EXPECT_EQ(failed->error.wrappedErrorDescription(),
              "Downloading label rules failed: The operation couldn’t be completed. "
              "(Tarvelon.LabelRuleProcessor.Errors error 1.)");
    EXPECT_FALSE(fnd::fileExists(root(std::string(kAgentFolder) + "/escape.zip")));
    EXPECT_FALSE(fnd::fileExists(root(std::string(kAgentFolder) + "/labels")));
}

TEST_F(VelmoraProcess, OnlyAFailedSyncOrUploadPhaseFailsTheUpload) {
    enrol();
    const auto payloads = storePayloads(2);
    struct Row {
        const char* name;
        std::string syncReply;
        std::optional<std::string> failure;  // none: every payload fails on its own
    };
    const std::vector<Row> rows{
        {"a reply that is no sync reply", "not json", "Portal sync failed: "},
        {"fewer storage URLs than payloads", syncReply({"a"}), "Portal sync failed: "},
        {"storage URLs the uploader does not send to", syncReply({"ftp://127.0.0.1/a", "ftp://127.0.0.1/b"}),
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        portal.enqueue(TestPortal::Route::sync, {200, row.syncReply});
        const auto reply = upload(payloads, EDRConfig());
        if (row.failure) {
            const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&reply.value());
            ASSERT_NE(failed, nullptr);
            EXPECT_THAT(failed->error.description(), HasSubstr(*row.failure));
            continue;
        }
        const auto& results = completed(reply).uploadResults;
        ASSERT_EQ(results.size(), 2u);
        for (const auto& [payload, attempt] : results) {
            EXPECT_TRUE(std::holds_alternative<Attempt::FailedToUpload>(attempt.value())) << attempt.description();
        }
    }
    EXPECT_TRUE(portal.journal(TestPortal::Route::storage).empty());
}

TEST_F(VelmoraProcess, AStartWithoutAReadableEnrolmentRecordReportsAndExits) {
    struct Row {
        const char* name;
        std::optional<std::string> record;  // none: no file
    };
    const std::vector<Row> rows{{"missing", std::nullopt},
                                {"undecodable", std::string("not a property list")},
                                {"lacking keys", fnd::writePropertyList(fnd::Value::object())}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(root(std::string(kAgentFolder) + "/AgentConfig.plist"));
        if (row.record) root.writeFile(std::string(kAgentFolder) + "/AgentConfig.plist", *row.record);
        const std::size_t before = reports.journal().size();

        const auto result = testing::runProcess({bundle.velmoraExecutablePath(root)});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_THAT(result.standardError, HasSubstr("Unable to parse agentConfig, quitting: "));
        EXPECT_THAT(result.standardError, ::testing::Not(HasSubstr("Velmora service started!")));
        // The report was delivered before the process ended.
        const auto sent = reports.journal();
        ASSERT_EQ(sent.size(), before + 1);
        const auto report = fnd::parseJSON(sent.back().body);
        const auto& exception = report.find("events")->asArray().at(0).find("exceptions")->asArray().at(0);
        EXPECT_EQ(*exception.find("errorClass"), fnd::Value("initialization"));
        EXPECT_THAT(exception.find("message")->asString(), HasSubstr("Velmora failed to start: "));
    }

    // A reporter that never answers does not hold the process up for good.
    reports.enqueue(TestPortal::Route::other, {200, "OK", {}, std::chrono::minutes(5)});
    EXPECT_EQ(testing::runProcess({bundle.velmoraExecutablePath(root)}).exitStatus, 1);
}

TEST_F(VelmoraProcess, OutsideItsBundleTheServiceDoesNotStart) {
    enrol();
    const auto result = testing::runProcess({VELMORA_EXECUTABLE});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.standardError, HasSubstr("Unable to serve the XPC service of this bundle, quitting: "));
}

// Polls a condition until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The real daemon as the bundle's main executable, reaching the real uploader; the extension's
// routes are served by this test.
class DaemonWithVelmora : public VelmoraProcess {
protected:
    DaemonWithVelmora() {
        install(TARVELON_EXECUTABLE, bundle.executablePath(root));
        bundle.signAsOneTeam(root);
        testing::writeSystemExtensionsState({{}, {{"com.tarvelon.sysext", "1.0.0", true, false, false}}});
        enrol();
        portal.setDefault(TestPortal::Route::sync, {200, syncReply({}, {}, "v9")});

        namespace routes = common::DaemonToExtension;
        extension = routes::makeServer(
            fnd::Bundle(root(bundle.path) + "/Contents/Library/SystemExtensions/" + bundle.systemExtension->folderName),
            identities);
        extension->registerRoute(routes::checkFullDiskAccess(), [] { return true; });
        extension->registerRoute(routes::updateConfig(), [this](const std::optional<EDRConfig>& config) {
            std::lock_guard lock(mutex);
            applied.push_back(config);
            return common::UpdateConfigResult::success();
        });
        extension->start();
    }

    ~DaemonWithVelmora() override {
        stopDaemon();
        extension->stop();
    }

    void startDaemon() {
        const int error = ::open(root("/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string executable = bundle.executablePath(root);
        daemon = ::fork();
        if (daemon == 0) {
            ::dup2(error, STDERR_FILENO);
            const int nothing = ::open("/dev/null", O_WRONLY);
            ::dup2(nothing, STDOUT_FILENO);
            ::execl(executable.c_str(), executable.c_str(), "daemonctl", "run", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(error);
    }

    // SIGTERM, as launchd stops it; its exit status.
    int stopDaemon() {
        if (daemon <= 0) return -1;
        ::kill(daemon, SIGTERM);
        int status = 0;
        ::waitpid(daemon, &status, 0);
        daemon = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string daemonLog() const {
        return fnd::fileExists(root("/daemon.log")) ? fnd::readFile(root("/daemon.log")) : std::string();
    }

    std::vector<std::optional<EDRConfig>> appliedConfigs() {
        std::lock_guard lock(mutex);
        return applied;
    }

    platform::security::SystemCodeIdentityProvider identities;
    std::unique_ptr<platform::xpc::Server> extension;
    std::mutex mutex;  // guards applied
    std::vector<std::optional<EDRConfig>> applied;
    pid_t daemon = -1;
};

TEST_F(DaemonWithVelmora, EnableEDRAndTheStartUpFetchReachThePortalThroughTheUploader) {
    startDaemon();
    ASSERT_TRUE(eventually([&] { return daemonLog().find("GRPC server is listening.") != std::string::npos; }))
        << daemonLog();

    const auto enabled = testing::runProcess({SYSEXT_CALL, "EnableEDR"});
    EXPECT_EQ(enabled.exitStatus, 0) << enabled.standardError;
    EXPECT_THAT(enabled.standardOutput, HasSubstr("success: true")) << daemonLog();
    ASSERT_TRUE(eventually([&] { return !appliedConfigs().empty(); })) << daemonLog();
    ASSERT_TRUE(appliedConfigs().back());
    EXPECT_EQ(appliedConfigs().back()->configVersion, "v9");
    EXPECT_EQ(portal.journal(TestPortal::Route::sync).size(), 1u);
    EXPECT_EQ(stopDaemon(), 0);

    // The saved configuration makes the next start fetch anew through the uploader.
    ASSERT_TRUE(fnd::fileExists(root(std::string(kAgentFolder) + "/EDRConfig.plist")));
    portal.setDefault(TestPortal::Route::sync, {200, syncReply({}, {}, "v10")});
    startDaemon();
    EXPECT_TRUE(eventually([&] {
        const auto configs = appliedConfigs();
        return configs.back() && configs.back()->configVersion == "v10";
    })) << daemonLog();
}

}  // namespace
}  // namespace tarvelon::velmora
