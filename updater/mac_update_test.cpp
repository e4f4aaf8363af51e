#include "updater/mac_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/file_system.h"
#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/update_server.h"
#include "testing/zip_writer.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/command/command.h"

namespace tarvelon::updater {
namespace {

namespace fnd = platform::foundation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TestPortal;

constexpr const char* kAgentDir = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kKey = "s3cr3t-key";

// A bundle executable that records "<label> <name> <arguments>" and exits with the status written
// in <root>/status/<label>-<name>-<verb>, else 0. Only shell built-ins: the helper hands its
// children the tool PATH under the root folder.
std::string script(const std::string& label) {
    return "#!/bin/sh\nfor verb; do :; done\nname=${0##*/}\n"
           "echo \"" +
           label +
           " $name $*\" >> \"$TARVELON_ROOT/calls.log\"\n"
           "f=\"$TARVELON_ROOT/status/" +
           label +
           "-$name-$verb\"\n"
           "if [ -f \"$f\" ]; then read s < \"$f\"; exit \"$s\"; fi\nexit 0\n";
}

class UpdateHelper : public ::testing::Test {
protected:
    void SetUp() override {
        agentDir = root.makeDirectory(kAgentDir);
        previous_ = ::get_current_dir_name();
        ASSERT_EQ(::chdir(agentDir.c_str()), 0);
        root.writeFile(std::string(kAgentDir) + "/AgentConfig.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AgentID</key><integer>7</integer>"
                       "<key>APIKey</key><string>" +
                           std::string(kKey) + "</string></dict></plist>");
        const std::string settings = root.writeFile(std::string(kAgentDir) + "/Settings.json", server.settingsJSON());
        ::chmod(settings.c_str(), 0600);
        root.makeDirectory("/usr/bin");
        root.makeDirectory("/status");
        std::filesystem::create_symlink(DITTO_TOOL, root("/usr/bin/ditto"));
        std::filesystem::create_symlink(CODESIGN_TOOL, root("/usr/bin/codesign"));
        config.AgentId = 7;
        config.ApiKey = kKey;
    }
    void TearDown() override {
        EXPECT_EQ(::chdir(previous_), 0);
        std::free(previous_);
    }

    // A bundle at a system path whose service executables are scripts; the helper is the real one
    // or a script.
    void makeBundle(const std::string& systemPath, const std::string& label, bool realHelper, bool realAgent = false) {
        testing::ApplicationBundle bundle;
        bundle.path = systemPath;
        bundle.resources = {{"label", label}};
        bundle.build(root);
        const std::string macos = root(systemPath) + "/Contents/MacOS";
        std::filesystem::create_directories(macos);
        for (const char* name : {"TarvelonAgent", "TarvelonUpdater", "Tarvelon", "TarvelonMacUpdate"}) {
            const std::string path = macos + "/" + name;
            if (std::string(name) == "TarvelonMacUpdate" && realHelper) {
                std::filesystem::copy_file(BUNDLED_MAC_UPDATE, path);
            } else if (std::string(name) == "TarvelonAgent" && realAgent) {
                std::filesystem::copy_file(BUNDLED_AGENT, path);
            } else {
                fnd::writeFile(path, script(label));
            }
            ::chmod(path.c_str(), 0755);
        }
    }
    // The folder as a ZIP archive, its top folder named "Tarvelon.app", modes kept.
    std::string zipBundle(const std::string& systemPath) {
        testing::ZipWriter writer;
        const std::filesystem::path top = root(systemPath);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            const std::string name = "Tarvelon.app/" + std::filesystem::relative(entry.path(), top).string();
            struct stat info {};
            ::lstat(entry.path().c_str(), &info);
            // Folders come from the paths of their files.
            if (S_ISDIR(info.st_mode)) continue;
            writer.addEntry(name, fnd::readFile(entry.path()), ZIP_OPSYS_UNIX,
                            static_cast<std::uint32_t>(info.st_mode) << 16);
        }
        return writer.finish();
    }
    // Offers an archive under the version with the archive's digest.
    void offer(const std::string& archive, const std::string& version = "0.15.0", bool verify = false) {
        server.portal.putArchive("bundle.zip", archive);
        server.portal.enqueue(
            TestPortal::Route::updateManifest,
            {200, R"({"version":")" + version + R"(","url":")" + server.portal.archiveURL("bundle.zip") +
                      R"(","sha256_checksum":")" + testing::sha256Hex(archive) + R"(","verify_signatures":)" +
                      (verify ? "true" : "false") + "}"});
    }
    testing::ProcessResult helper(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), MAC_UPDATE_TOOL);
        return testing::runProcess(arguments);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(root("/calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string installedLabel() const {
        return fnd::readFile(root("/Applications/Tarvelon.app/Contents/Resources/label"));
    }
    void setStatus(const std::string& label, const std::string& name, const std::string& verb, int status) {
        root.writeFile("/status/" + label + "-" + name + "-" + verb, std::to_string(status));
    }
    std::string macos(const std::string& name) const {
        return root("/Applications/Tarvelon.app/Contents/MacOS/") + name;
    }

    testing::UpdateServer server;
    const testing::TempRoot& root = server.root;
    std::string agentDir;
    vlib::registerconfig::AgentConfig config;

private:
    char* previous_ = nullptr;
};

const std::vector<std::string> kOldStops = {"old TarvelonAgent stop", "old TarvelonUpdater stop",
                                            "old Tarvelon daemonctl stop"};
std::vector<std::string> starts(const std::string& label) {
    return {label + " TarvelonAgent install",      label + " TarvelonAgent start",
            label + " TarvelonUpdater install",    label + " TarvelonUpdater start",
            label + " Tarvelon daemonctl install", label + " Tarvelon daemonctl start"};
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(UpdateHelper, ExitCodesAndTexts) {
    makeBundle("/Applications/Tarvelon.app", "old", false);
    auto& portal = server.portal;
    const std::string manifestURL = portal.updateServerURL() + "/manifest.json?auth=7%3A[REDACTED]";
    const std::string digest(64, 'a');
    struct Row {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<TestPortal::Reply> manifest;
        int code;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"no command", {}, std::nullopt, 2, ""},
        {"capitalised command", {"Update"}, std::nullopt, 2, "Unrecognized command: Update\n"},
        {"forbidden", {"update"}, TestPortal::Reply{403, ""}, 5, "unable to GET " + manifestURL + ": 403 Forbidden\n"},
        {"server failure",
         {"update"},
         TestPortal::Reply{500, ""},
         4,
         "unable to GET " + manifestURL + ": 500 Internal Server Error\n"},
        {"invalid manifest",
         {"update"},
         TestPortal::Reply{200, R"({"version":"9"})"},
         6,
         "invalid manifest: URL field cannot be empty\n"},
        {"same version",
         {"update"},
         TestPortal::Reply{200,
                           R"({"version":"0.14.182","url":"https://x/a.zip","sha256_checksum":")" + digest + "\"}"},
         1,
         "no update available\n"},
        {"archive over http",
         {"update"},
         TestPortal::Reply{200, R"({"version":"0.15","url":"http://127.0.0.1:9/a.zip?auth=7%3As3cr3t-key",)"
                                R"("sha256_checksum":")" +
                                    digest + "\"}"},
         7,
         "Installation failed: refusing archive URL http://127.0.0.1:9/a.zip?auth=7%3A[REDACTED]: only https is "
         "allowed\n"},
        {"archive missing",
         {"update"},
         TestPortal::Reply{200, R"({"version":"0.15","url":")" + portal.archiveURL("none.zip") +
                                    R"(","sha256_checksum":")" + digest + "\"}"},
         7,
         "Installation failed: unexpected HTTP 404 response status 404 Not Found\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.manifest) portal.enqueue(TestPortal::Route::updateManifest, *row.manifest);
        const auto ran = helper(row.arguments);
        EXPECT_EQ(ran.exitStatus, row.code);
        if (row.text.empty()) {
            EXPECT_THAT(ran.standardError, Not(HasSubstr("Unrecognized")));
        } else {
            EXPECT_THAT(ran.standardError, HasSubstr(row.text));
        }
        EXPECT_THAT(ran.standardError, Not(HasSubstr(kKey)));
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/updates")));
    }
    // The archive request of the last row carried the credentials (same host as the server).
    EXPECT_EQ(portal.journal(TestPortal::Route::archive).back().query, std::string("auth=7%3A") + kKey);

    ::unlink((agentDir + "/AgentConfig.plist").c_str());
    const auto ran = helper({"update"});
    EXPECT_EQ(ran.exitStatus, 2);
    EXPECT_THAT(ran.standardError, HasSubstr("Failed to load config: "));
}

TEST_F(UpdateHelper, UnregisteredAgentAsksWithoutCredentials) {
    root.writeFile(std::string(kAgentDir) + "/AgentConfig.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>APIKey</key><string>k</string></dict>"
                   "</plist>");
    EXPECT_EQ(helper({"update"}).exitStatus, 4);
    EXPECT_EQ(server.portal.journal(TestPortal::Route::updateManifest).back().query, "");
}

TEST_F(UpdateHelper, SwapsTheBundleAndStartsTheNewServices) {
    makeBundle("/Applications/Tarvelon.app", "old", false);
    makeBundle("/build/Tarvelon.app", "new", true);
    offer(zipBundle("/build/Tarvelon.app"));
    root.writeFile(std::string(kAgentDir) + "/.TarvelonUpdateCache.zip", "stale");

    const auto ran = helper({"update"});
    EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
    EXPECT_EQ(installedLabel(), "new");
    EXPECT_EQ(calls(), concat(kOldStops, starts("new")));
    struct stat info {};
    ASSERT_EQ(::stat(macos("TarvelonAgent").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/updates")));
    EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/.TarvelonUpdateCache.zip")));
}

// The real agent inside both bundles, installed and started through the launchctl stand-in: the
// update stops the running service and starts it again from the new bundle.
TEST_F(UpdateHelper, RestartsTheRealAgentServiceFromTheNewBundle) {
    root.makeDirectory("/bin");
    std::filesystem::create_symlink(LAUNCHCTL_TOOL, root("/bin/launchctl"));
    const std::string plist = root("/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist");
    struct Bootout {
        std::string launchctl;
        ~Bootout() { testing::runProcess({launchctl, "bootout", "system/com.tarvelon.TarvelonAgent"}); }
    } bootout{root("/bin/launchctl")};
    makeBundle("/Applications/Tarvelon.app", "old", false, true);
    makeBundle("/build/Tarvelon.app", "new", true, true);
    offer(zipBundle("/build/Tarvelon.app"));
    // The old bundle's services as an installation left them: installed and running.
    ASSERT_EQ(helper({"postinstall"}).exitStatus, 0);
    ASSERT_TRUE(std::filesystem::exists(plist));
    ::unlink(root("/calls.log").c_str());

    const auto ran = helper({"update"});
    EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
    EXPECT_EQ(installedLabel(), "new");
    // The scripted services; the agent's own calls went to launchctl.
    EXPECT_EQ(calls(), (std::vector<std::string>{"old TarvelonUpdater stop", "old Tarvelon daemonctl stop",
                                                 "new TarvelonUpdater install", "new TarvelonUpdater start",
                                                 "new Tarvelon daemonctl install", "new Tarvelon daemonctl start"}));
    const std::string launchctlLog = fnd::readFile(root("/var/log/launchctl.log"));
    EXPECT_THAT(launchctlLog, HasSubstr("unload"));
    // The service runs again: a second bootstrap is "already in progress".
    const auto again = testing::runProcess({root("/bin/launchctl"), "bootstrap", "system", plist});
    EXPECT_EQ(again.exitStatus, 37) << again.standardError;
}

TEST_F(UpdateHelper, RollsBackWhenTheNewHelperCannotStartTheServices) {
    makeBundle("/Applications/Tarvelon.app", "old", false);
    makeBundle("/build/Tarvelon.app", "new", false);
    setStatus("new", "TarvelonMacUpdate", "postinstall", 8);
    const std::string archive = zipBundle("/build/Tarvelon.app");
    offer(archive);

    const auto ran = helper({"update"});
    EXPECT_EQ(ran.exitStatus, 7);
    EXPECT_THAT(ran.standardError, HasSubstr("Installation failed: unable to execute " + macos("TarvelonMacUpdate") +
                                             " postinstall: exit status 8"));
    EXPECT_EQ(installedLabel(), "old");
    EXPECT_EQ(calls(), concat(concat(kOldStops, {"new TarvelonMacUpdate postinstall"}), starts("old")));
    EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/updates")));
    // The cache outlives the failure: the next try downloads nothing.
    EXPECT_EQ(fnd::readFile(root(std::string(kAgentDir) + "/.TarvelonUpdateCache.zip")), archive);
}

TEST_F(UpdateHelper, StartsTheServicesAgainWhenTheOldBundleCannotMoveAside) {
    // The installed bundle on another file system: it cannot be renamed into the run folder.
    const std::string elsewhere = "/dev/shm/tarvelon-apps-" + std::to_string(::getpid());
    std::filesystem::create_directories(elsewhere);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{elsewhere};
    std::filesystem::create_directory_symlink(elsewhere, root("/Applications"));
    makeBundle("/Applications/Tarvelon.app", "old", false);
    makeBundle("/build/Tarvelon.app", "new", true);
    offer(zipBundle("/build/Tarvelon.app"));

    const auto ran = helper({"update"});
    EXPECT_EQ(ran.exitStatus, 7);
    EXPECT_THAT(ran.standardError, HasSubstr("invalid cross-device link"));
    EXPECT_EQ(installedLabel(), "old");
    EXPECT_EQ(calls(), concat(kOldStops, starts("old")));
    EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/updates")));
}

TEST_F(UpdateHelper, StopsNothingForAnArchiveItCannotUse) {
    makeBundle("/Applications/Tarvelon.app", "old", false);
    makeBundle("/build/Tarvelon.app", "new", false);
    struct Row {
        const char* name;
        std::string archive;
        bool verify;
        std::string text;
    };
    testing::ZipWriter climbing;
    climbing.addFile("Tarvelon.app/Contents/Info.plist", "x").addFile("../../../../evil", "x");
    testing::ZipWriter empty;
    empty.addFile("readme.txt", "no bundle here");
    const std::vector<Row> rows = {
        {"entry climbing out", climbing.finish(), false, "extracting ArtifactFetcher failed: unable to execute "},
        {"no bundle", empty.finish(), false, "the archive holds no application bundle Tarvelon.app"},
        {"not a ZIP", "garbage", false, "extracting ArtifactFetcher failed"},
        {"unsigned bundle", zipBundle("/build/Tarvelon.app"), true, "codesign verification failed: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        offer(row.archive, "0.15.0", row.verify);
        const auto ran = helper({"update"});
        EXPECT_EQ(ran.exitStatus, 7);
        EXPECT_THAT(ran.standardError, HasSubstr(row.text));
        EXPECT_THAT(calls(), IsEmpty());
        EXPECT_EQ(installedLabel(), "old");
        EXPECT_FALSE(std::filesystem::exists(root("/Library/Application Support/evil")));
        EXPECT_FALSE(std::filesystem::exists(root(std::string(kAgentDir) + "/updates")));
    }
}

TEST_F(UpdateHelper, ServiceStatusesToleratedOrCollected) {
    makeBundle("/Applications/Tarvelon.app", "old", false);
    setStatus("old", "TarvelonAgent", "stop", 113);
    setStatus("old", "Tarvelon", "stop", 2);
    setStatus("old", "TarvelonUpdater", "stop", 5);
    setStatus("old", "Tarvelon", "start", 37);
    setStatus("old", "TarvelonUpdater", "start", 1);
    const auto stopped = stopServices(vlib::command::systemRunner());
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->text(),
              "1 error occurred:\n\t* unable to execute " + macos("TarvelonUpdater") + " stop: exit status 5\n\n");
    EXPECT_EQ(calls(), kOldStops);

    ::unlink(root("/calls.log").c_str());
    const auto ran = helper({"postinstall"});
    EXPECT_EQ(ran.exitStatus, 8);
    EXPECT_THAT(ran.standardError, HasSubstr("start failed: 1 error occurred:\n\t* unable to execute " +
                                             macos("TarvelonUpdater") + " start: exit status 1\n\n"));
    EXPECT_EQ(calls(), concat(starts("old"), kOldStops));

    ::unlink(root("/calls.log").c_str());
    setStatus("old", "TarvelonAgent", "install", 3);
    setStatus("old", "Tarvelon", "start", 1);
    const auto started = startServices(vlib::command::systemRunner());
    ASSERT_TRUE(started.has_value());
    EXPECT_THAT(started->text(), ::testing::StartsWith("3 errors occurred:\n\t* unable to execute " +
                                                       macos("TarvelonAgent") + " install: exit status 3\n"));
    EXPECT_EQ(calls(), starts("old"));
}

TEST(ExitCode, FromAFinishedProcess) {
    auto ran = vlib::command::ExecuteWithTimeout(std::chrono::seconds(30), "/bin/sh", {"-c", "exit 113"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(getExitCode(ran.error()), 113);
    ran = vlib::command::ExecuteWithTimeout(std::chrono::seconds(30), "/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(getExitCode(ran.error()), -1);
    ran = vlib::command::ExecuteWithTimeout(std::chrono::seconds(30), "/nonexistent/tool", {});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(getExitCode(ran.error()), std::nullopt);
}

class ArchiveCache : public UpdateHelper {
protected:
    gostd::Result<std::string> fetch(const std::string& archive) {
        const std::string run = root.makeDirectory(std::string(kAgentDir) + "/run" + std::to_string(++runs_));
        cachingFetcher fetcher(cachePath(), client_);
        return fetcher.fetch(run, server.portal.archiveURL("bundle.zip"), testing::sha256Hex(archive));
    }
    std::string cache() const { return fnd::readFile(cachePath()); }
    std::size_t downloads() const { return server.portal.journal(TestPortal::Route::archive).size(); }

private:
    vlib::http::Client client_ = vlib::certpinning::NewHTTPClient(false, false);
    int runs_ = 0;
};

TEST_F(ArchiveCache, UsesAMatchingCacheAndRefreshesAnyOther) {
    const std::string archive = "PK" + std::string(100'000, 'z');
    server.portal.putArchive("bundle.zip", archive);

    // No cache yet: created empty, which never matches, so the archive is downloaded.
    auto fetched = fetch(archive);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fnd::readFile(*fetched), archive);
    EXPECT_EQ(cache(), archive);
    EXPECT_EQ(downloads(), 1u);

    // A matching cache: an exact copy and no request.
    fetched = fetch(archive);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(fnd::readFile(*fetched), archive);
    EXPECT_EQ(downloads(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(fetched->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // An older, larger archive in the cache is replaced whole.
    fnd::writeFile(cachePath(), std::string(300'000, 'o'));
    fetched = fetch(archive);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    EXPECT_EQ(cache(), archive);
    EXPECT_EQ(fnd::readFile(*fetched), archive);
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(ArchiveCache, DeletesAMismatchAndNamesBothDigests) {
    const std::string served = "served bytes";
    server.portal.putArchive("bundle.zip", served);
    const auto fetched = fetch("expected bytes");
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().text(), "calculated artifact checksum '" + testing::sha256Hex(served) +
                                          "' did not match expected checksum '" + testing::sha256Hex("expected bytes") +
                                          "'");
    EXPECT_FALSE(std::filesystem::exists(cachePath()));

    server.portal.enqueue(TestPortal::Route::archive, {404, "gone"});
    const auto missing = fetch("expected bytes");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "unexpected HTTP 404 response status 404 Not Found");
}

}  // namespace
}  // namespace tarvelon::updater
