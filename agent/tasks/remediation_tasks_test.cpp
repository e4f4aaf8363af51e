#include "agent/tasks/remediation_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "agent/config/agent_config.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/vlib/process.h"

extern char** environ;

namespace tarvelon::agent {
namespace {

namespace fnd = platform::foundation;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

TaskT taskOf(std::string type, std::string params) {
    TaskT task;
    task.ID = 7;
    task.Type = std::move(type);
    task.Params.bytes = std::move(params);
    return task;
}

std::string jsonText(const std::string& text) { return "\"" + text + "\""; }

struct Outcome {
    std::optional<std::string> error;
    vlib::json::Value results;
};

Outcome run(TaskI& task) {
    RunningConfigT config;
    auto processed = task.Process(config);
    return {processed ? std::nullopt : std::optional(processed.error().text()), task.Task().Results};
}

Outcome run(const std::string& type, const std::string& params) {
    auto task = NewTask(taskOf(type, params));
    return run(*task);
}

TEST(RemediationTasks, AreRegisteredAndNoneIsReadOnly) {
    for (const char* type : {"remediate_file", "remediate_directory", "remediate_process", "Remediate_Launch_Item"}) {
        auto task = NewTask(taskOf(type, "{}"));
        EXPECT_EQ(dynamic_cast<undefinedTask*>(task.get()), nullptr) << type;
        EXPECT_FALSE(task->IsReadOnly()) << type;
    }
}

TEST(RemediationTasks, DirectoryRuleTable) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr/local/bin/evil", true},
        {"/usr/local", true},
        {"/usr/share/x", false},
        {"/usr", false},
        {"/usrx", true},
        {"/", false},
        {"/Users/x", true},
        {"/SYSTEM/Library/x", false},
        {"/sbin/x", false},
        {"/Bin", false},
        {"/opt/x", true},
        {"/USR/LOCAL/x", true},
    };
    for (const auto& [path, permitted] : cases) EXPECT_EQ(isRemediableDirectory(path), permitted) << path;
}

TEST(RemediationTasks, DirectoryPathsAreCleanedAndCheckedBeforeAnyDelete) {
    testing::TempRoot root;
    root.makeDirectory("/tmp");
    fs::create_directory_symlink("/usr", root("/tmp/linked"));
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/local/../bin", "deleting directory /usr/bin is not permitted"},
        {"/usr/local/../../bin", "deleting directory /bin is not permitted"},
        {"//System///Library/./x/", "deleting directory /System/Library/x is not permitted"},
        {"relative/x", "directory remediation requires an absolute path to the directory"},
        {"/../..", "deleting directory / is not permitted"},
        // A linked parent leads into /usr: refused although the text is not.
        {root("/tmp/linked/share"), "deleting directory " + root("/tmp/linked/share") + " is not permitted"},
        {root("/tmp/linked/missing/deeper"),
         "deleting directory " + root("/tmp/linked/missing/deeper") + " is not permitted"},
    };
    for (const auto& [path, error] : cases) {
        const auto outcome = run("remediate_directory", R"({"file":)" + jsonText(path) + R"(,"recursive":true})");
        EXPECT_EQ(outcome.error, error) << path;
    }
    EXPECT_TRUE(fs::exists("/usr/share"));
}

TEST(RemediationTasks, DirectoriesAreRemovedWholeOrOnlyWhenEmpty) {
    testing::TempRoot root;
    root.writeFile("/opt/x/inner/file", "data");
    root.writeFile("/keep/target/file", "data");
    fs::create_directory_symlink(root("/keep/target"), root("/opt/link"));

    auto outcome = run("remediate_directory", R"({"file":)" + jsonText(root("/opt/x/")) + R"(,"recursive":false})");
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(*outcome.error, HasSubstr("unable to delete " + root("/opt/x")));
    EXPECT_TRUE(fs::exists(root("/opt/x/inner/file")));

    outcome = run("remediate_directory", R"({"file":)" + jsonText(root("/opt/x")) + R"(,"recursive":true})");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_FALSE(fs::exists(root("/opt/x")));

    // A link as the last component is removed itself; what it points at stays.
    outcome = run("remediate_directory", R"({"file":)" + jsonText(root("/opt/link")) + R"(,"recursive":true})");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_FALSE(fs::is_symlink(root("/opt/link")));
    EXPECT_TRUE(fs::exists(root("/keep/target/file")));

    root.makeDirectory("/opt/empty");
    outcome = run("remediate_directory", R"({"file":)" + jsonText(root("/opt/empty")) + "}");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_FALSE(fs::exists(root("/opt/empty")));
}

// Fails every delete with a permission error, as a file held by a running program does.
class DeniedRemediator final : public vlib::vlib::FileRemediator {
public:
    vlib::vlib::RemediationResult RemediateDirectory(const vlib::vlib::RemediateDirectoryParams& params) override {
        bypass = params.BypassPermissionDenial;
        return {0, gostd::Errorf("unable to delete %s: %w", params.DirPath, gostd::ErrPermission())};
    }
    vlib::vlib::RemediationResult RemediateFile(const vlib::vlib::RemediateFileParams& params) override {
        bypass = params.BypassPermissionDenial;
        expectedDigest = params.FileSha256;
        return {0, gostd::Errorf("unable to delete %s: %w", params.FilePath, gostd::ErrPermission())};
    }
    bool bypass = false;
    std::string expectedDigest = "unset";
};

TEST(RemediationTasks, FilesAreDeletedByAbsolutePathAndPermissionFailuresNamed) {
    testing::TempRoot root;
    const std::string file = root.writeFile("/evil.bin", "x");
    auto outcome = run("remediate_file", R"({"file":)" + jsonText(file) + "}");
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(run("remediate_file", R"({"file":)" + jsonText(file) + "}").error, std::nullopt);  // already gone

    EXPECT_EQ(run("remediate_file", R"({"file":"evil.bin"})").error,
              "file remediation requires an absolute path to the file");
    EXPECT_THAT(*run("remediate_file", R"({"file":5})").error, HasSubstr("unable to parse task parameters: "));

    DeniedRemediator denied;
    remediateFileTask task(taskOf("remediate_file", R"({"file":"/x","allow_delete_on_reboot":true})"),
                           {nullptr, &denied});
    EXPECT_EQ(run(task).error, "file may be in use: unable to delete /x: permission denied");
    EXPECT_TRUE(denied.bypass);
    EXPECT_EQ(denied.expectedDigest, "");
    remediateDirectoryTask folder(taskOf("remediate_directory", R"({"file":"/opt/x","recursive":true})"),
                                  {nullptr, &denied});
    EXPECT_EQ(run(folder).error, "file may be in use: unable to delete /opt/x: permission denied");
}

pid_t spawnSleep(const std::string& program) {
    pid_t pid = 0;
    const char* argv[] = {program.c_str(), "600", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

TEST(RemediationTasks, ProcessesAreKilledOnlyWhenPathAndIdAgree) {
    testing::TempRoot root;
    root.makeDirectory("/bin");
    const std::string program = root("/bin/evil-sleep");
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    const pid_t first = spawnSleep(program);
    const pid_t second = spawnSleep(program);
    // The processes run their own copy as soon as they are listed with it; wait for that.
    for (int i = 0; i < 2000; ++i) {
        auto pids = vlib::vlib::GetPidsByExePath(program);
        if (pids && pids->size() == 2) break;
        ::usleep(5000);
    }

    const auto params = [&](pid_t pid, const std::string& path) {
        return R"({"pid":)" + std::to_string(pid) + R"(,"path":)" + jsonText(path) + "}";
    };
    auto outcome = run("remediate_process", params(first, program));
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(outcome.results,
              "Process " + program + " with PID " + std::to_string(first) + " was successfully killed.");
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::kill(second, 0), 0);  // the other instance lives on

    outcome = run("remediate_process", params(first, program));
    EXPECT_EQ(outcome.results, "Process with PID " + std::to_string(first) + " not found");
    outcome = run("remediate_process", params(second, root("/bin/other")));
    EXPECT_EQ(outcome.results, "Process with Path " + root("/bin/other") + " not found");
    EXPECT_EQ(::kill(second, 0), 0);

    // A search that cannot run fails the task instead of reporting "not found".
    remediateKillProcess broken(taskOf("remediate_process", params(second, program)), root("/no-proc"));
    outcome = run(broken);
    EXPECT_TRUE(outcome.error);
    EXPECT_EQ(::kill(second, 0), 0);

    ::kill(second, SIGKILL);
    ::waitpid(second, &status, 0);
}

class LaunchItemRemediation : public ::testing::Test {
protected:
    void SetUp() override {
        program = root.writeFile("/Library/Example/helper", "hello");
        plist =
            root.writeFile("/Library/LaunchDaemons/com.example.helper.plist",
                           fnd::writePropertyList(
                               fnd::Value(fnd::Value::Object{{"Label", "com.example.helper"}, {"Program", program}}),
                               fnd::PropertyListFormat::xml));
        runner.setHandler([this](const vlib::command::Command& command) -> gostd::Result<std::string> {
            if (command.program == "dscl") return std::string("root 0");
            if (command.program == "launchctl") {
                bootouts.push_back(command.args.at(1));
                return tl::unexpected(gostd::Error("unable to execute launchctl: exit status 113",
                                                   gostd::ErrorKind::other, {gostd::Error("exit status 113")}));
            }
            return tl::unexpected(gostd::Error("unable to execute " + command.String() + ": exit status 1"));
        });
    }
    Outcome remediate(const std::string& digest) {
        remediateLaunchItemTask task(
            taskOf("remediate_launch_item",
                   R"({"plist_file_path":)" + jsonText(plist) + R"(,"binary_sha256":)" + jsonText(digest) + "}"),
            {&runner, &sleeper});
        return run(task);
    }

    testing::TempRoot root;
    std::string program;
    std::string plist;
    vlib::command::FakeRunner runner;
    vlib::context::FakeSleeper sleeper;
    std::vector<std::string> bootouts;
};

TEST_F(LaunchItemRemediation, ADigestMismatchStopsBeforeAnything) {
    auto outcome = remediate("2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824");  // upper case
    EXPECT_EQ(outcome.error, "sha256 Hash does not match");
    EXPECT_TRUE(bootouts.empty());
    EXPECT_TRUE(fs::exists(plist));
}

TEST_F(LaunchItemRemediation, StopsTheJobAndRemovesThePlistButNotTheProgram) {
    for (const std::string digest : {"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", ""}) {
        SCOPED_TRACE(digest);
        bootouts.clear();
        auto outcome = remediate(digest);
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_THAT(bootouts, ::testing::ElementsAre("user/0", "gui/0", "system"));
        EXPECT_FALSE(fs::exists(plist));
        EXPECT_TRUE(fs::exists(program));
        plist = root.writeFile(
            "/Library/LaunchDaemons/com.example.helper.plist",
            fnd::writePropertyList(fnd::Value(fnd::Value::Object{{"Program", program}}), fnd::PropertyListFormat::xml));
    }
    // A plist that cannot be opened fails with the item's error.
    plist = root("/Library/LaunchDaemons/absent.plist");
    EXPECT_THAT(*remediate("").error, HasSubstr("processing " + plist + ": "));
}

TEST(LaunchItemsEqual, ComparesPositionByPosition) {
    auto a = std::make_shared<vlib::launchitem::launchItem>();
    a->Label = "a";
    auto b = std::make_shared<vlib::launchitem::launchItem>(*a);
    b->PlistModTime = "later";
    auto c = std::make_shared<vlib::launchitem::launchItem>();
    c->Label = "c";
    using List = std::vector<std::shared_ptr<vlib::launchitem::LaunchItem>>;
    EXPECT_TRUE(LaunchItemsEqual(List{}, List{}));
    EXPECT_TRUE(LaunchItemsEqual(List{a, c}, List{b, c}));
    EXPECT_FALSE(LaunchItemsEqual(List{a, c}, List{c, a}));
    EXPECT_FALSE(LaunchItemsEqual(List{a}, List{a, c}));
}

}  // namespace
}  // namespace tarvelon::agent
