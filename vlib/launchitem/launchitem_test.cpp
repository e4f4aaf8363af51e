#include "vlib/launchitem/launchitem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"

namespace tarvelon::vlib::launchitem {
namespace {

namespace fnd = platform::foundation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kHelloSha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

gostd::Error exitStatus(int status) {
    return gostd::Error("unable to execute launchctl: exit status " + std::to_string(status), gostd::ErrorKind::other,
                        {gostd::Error("exit status " + std::to_string(status))});
}

std::string plist(std::vector<fnd::Value::Member> members) {
    return fnd::writePropertyList(fnd::Value(fnd::Value::Object(std::move(members))), fnd::PropertyListFormat::xml);
}

std::vector<std::string> list(std::initializer_list<std::string> texts) { return texts; }

fnd::Value textList(std::initializer_list<const char*> texts) {
    fnd::Value::Array array;
    for (const char* text : texts) array.emplace_back(text);
    return fnd::Value(std::move(array));
}

class LaunchItems : public ::testing::Test {
protected:
    void SetUp() override {
        program = root.writeFile("/usr/local/bin/helper.sh", "hello");
        appProgram = root.writeFile("/Applications/Example.app/Contents/MacOS/agent", "hello");
        // Code signatures are not read here: every codesign run fails and becomes a warning.
        runner.setHandler([](const command::Command& command) -> gostd::Result<std::string> {
            return tl::unexpected(gostd::Error("unable to execute " + command.String() + ": exit status 1"));
        });
    }
    std::shared_ptr<launchItem> build(const std::string& systemPath, const std::string& bytes,
                                      const std::string& type = "lib_daemon") {
        return buildItem(root.writeFile(systemPath, bytes), type, tools());
    }
    Tools tools() { return {&runner, &sleeper}; }

    testing::TempRoot root;
    std::string program;
    std::string appProgram;
    command::FakeRunner runner;
    context::FakeSleeper sleeper;
};

TEST_F(LaunchItems, ThePlistChoosesTheProgramNameAndArguments) {
    const std::string codesignFailure = "unable to execute codesign -d -vv " + program + ": exit status 1";
    const struct {
        std::string name;
        std::string type;
        std::string bytes;
        std::string path;
        std::optional<std::vector<std::string>> args;
        std::string itemName;
        std::string label;
        bool plistConfig;
    } cases[] = {
        {"arguments only", "lib_daemon",
         plist({{"Label", "com.example.a"}, {"ProgramArguments", textList({program.c_str(), "-v", "--x"})}}), program,
         list({"-v", "--x"}), "helper", "com.example.a", false},
        {"program with arguments", "lib_daemon",
         plist({{"Program", program}, {"ProgramArguments", textList({"helper", "-v"})}}), program,
         list({"helper", "-v"}), "helper", "x.plist", false},
        {"bundle program outside an application", "lib_daemon",
         plist({{"Program", program}, {"BundleProgram", "Contents/MacOS/agent"}}), program, std::nullopt, "helper",
         "x.plist", false},
        {"no program", "lib_daemon", plist({{"Label", "com.example.config"}}), "", std::nullopt, "x.plist",
         "com.example.config", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = build("/Library/LaunchDaemons/x.plist", c.bytes, c.type);
        EXPECT_EQ(item->err, std::nullopt);
        EXPECT_EQ(item->Path, c.path);
        EXPECT_EQ(item->CommandArgs, c.args);
        EXPECT_EQ(item->Name, c.itemName);
        EXPECT_EQ(item->Label, c.label);
        EXPECT_EQ(item->PlistConfig, c.plistConfig);
        EXPECT_EQ(item->PlistFileSize, static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_FALSE(item->PlistModTime.empty());
        if (c.plistConfig) {
            EXPECT_TRUE(item->Sha256.empty());
            EXPECT_TRUE(item->Warnings.empty());
        } else {
            EXPECT_EQ(item->Sha256, kHelloSha256);
            EXPECT_EQ(item->Size, 5);
            EXPECT_THAT(item->Warnings, ElementsAre(codesignFailure));
        }
    }
}

TEST_F(LaunchItems, AnApplicationItemRunsItsProgramInsideTheBundle) {
    auto item =
        build("/Applications/Example.app/Contents/Library/LaunchAgents/com.example.agent.plist",
              plist({{"BundleProgram", "Contents/MacOS/agent"}, {"ProgramArguments", textList({"agent", "-d"})}}),
              "app_agent");
    EXPECT_EQ(item->Path, appProgram);
    EXPECT_EQ(item->CommandArgs, list({"agent", "-d"}));
    EXPECT_EQ(item->Name, "agent");
    EXPECT_EQ(item->Sha256, kHelloSha256);
}

TEST_F(LaunchItems, FailuresTravelInsideTheItem) {
    // A mistyped key: the decoding failure is a warning, and no program data is taken.
    auto mistyped = build("/Library/LaunchDaemons/m.plist", plist({{"Program", program}, {"RunAtLoad", "yes"}}));
    EXPECT_EQ(mistyped->err, std::nullopt);
    EXPECT_THAT(mistyped->Warnings,
                ElementsAre("plist: cannot unmarshal string into Go struct field launchItem.RunAtLoad of type bool"));
    EXPECT_EQ(mistyped->Path, "");
    EXPECT_EQ(mistyped->Label, "m.plist");

    // A missing program keeps the plist's data and adds one warning.
    auto missing = build("/Library/LaunchDaemons/gone.plist",
                         plist({{"Label", "gone"}, {"Program", root("/nowhere/prog.bin")}, {"KeepAlive", true}}));
    EXPECT_EQ(missing->Path, root("/nowhere/prog.bin"));
    EXPECT_EQ(missing->Name, "prog");
    ASSERT_EQ(missing->Warnings.size(), 1u);
    EXPECT_THAT(missing->Warnings[0], HasSubstr("no such file or directory"));
    auto json = missing->MarshalJSON();
    ASSERT_TRUE(json) << json.error();
    EXPECT_THAT(*json, HasSubstr(R"("keep_alive":true,)"));
    EXPECT_THAT(*json, HasSubstr(R"("size":0,)"));

    // Not a property list at all.
    auto garbage = build("/Library/LaunchDaemons/g.plist", "not a plist");
    ASSERT_EQ(garbage->Warnings.size(), 1u);
    EXPECT_THAT(garbage->Warnings[0], HasSubstr("plist"));

    // An unopenable file is the item's error, wrapped by New.
    auto absent = New(root("/Library/LaunchDaemons/absent.plist"), tools());
    ASSERT_TRUE(absent->Err());
    EXPECT_THAT(absent->Err()->text(), HasSubstr("processing " + root("/Library/LaunchDaemons/absent.plist") + ": "));
    json = absent->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_THAT(*json,
                ::testing::EndsWith(R"("codesigning_authority":null,"error":")" + absent->Err()->text() + R"("})"));
}

TEST_F(LaunchItems, MarshalJSONWritesTheSurveyKeysInOrder) {
    auto item = build("/Library/LaunchDaemons/j.plist",
                      plist({{"Label", "com.example.j"},
                             {"ProgramArguments", textList({program.c_str()})},
                             {"KeepAlive", fnd::Value(fnd::Value::Object{{"SuccessfulExit", false}})},
                             {"EnvironmentVariables", fnd::Value(fnd::Value::Object{{"B", "2"}, {"A", "1"}})},
                             {"RunAtLoad", true}}));
    item->Warnings.clear();
    item->BinaryCreateTime = item->BinaryModTime = item->PlistCreateTime = item->PlistModTime = "T";
    auto json = item->MarshalJSON();
    ASSERT_TRUE(json) << json.error();
    const std::string expected =
        R"({"label":"com.example.j","keep_alive":{"SuccessfulExit":false},"run_at_load":true,"disabled":false,)"
        R"("launch_only_once":false,"env_vars":{"A":"1","B":"2"},"path":")" +
        program +
        R"(","command_args":[],"item_type":"lib_daemon","binary_create_time":"T","binary_mod_time":"T",)"
        R"("hashed_bytes":5,"sha256":")" +
        std::string(kHelloSha256) +
        R"(","sha1":"aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d","md5":"5d41402abc4b2a76b9719d911017c592",)"
        R"("size":5,"name":"helper","plist_file_path":")" +
        item->PlistFilePath + R"(","plist_create_time":"T","plist_mod_time":"T","plist_file_size":)" +
        std::to_string(item->PlistFileSize) + R"(,"developer_id":"","codesigning_authority":null})";
    EXPECT_EQ(*json, expected);
}

TEST_F(LaunchItems, EqualIgnoresTimesAndSigningAndCompareHashIsExact) {
    auto a = build("/Library/LaunchDaemons/e.plist", plist({{"Program", program}}));
    auto b = std::make_shared<launchItem>(*a);
    b->PlistCreateTime = b->PlistModTime = b->BinaryCreateTime = b->BinaryModTime = "another time";
    b->DeveloperID = "ABCDE12345";
    EXPECT_TRUE(a->Equal(*b));
    b->ProgramArguments = std::vector<std::string>{};  // absent differs from empty
    EXPECT_FALSE(a->Equal(*b));

    EXPECT_TRUE(a->CompareHash(kHelloSha256));
    std::string upper = kHelloSha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(a->CompareHash(upper));
}

TEST(LaunchItemTypes, ByPathPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"/System/Library/LaunchDaemons/a.plist", "system_daemon"},
        {"/System/Library/LaunchAgents/a.plist", "system_agent"},
        {"/Library/LaunchDaemons/a.plist", "lib_daemon"},
        {"/Library/LaunchAgents/a.plist", "lib_agent"},
        {"/Users/me/Library/LaunchAgents/a.plist", "user_agent"},
        {"Contents/Library/LaunchDaemons/a.plist", "app_daemon"},
        {"Contents/Library/LaunchAgents/a.plist", "app_agent"},
        {"/Applications/X.app/Contents/Library/LaunchAgents/a.plist", "unknown_plist_type"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(typeOfPath(path), type) << path;
}

btm::UserItem entry(std::string type, std::string identifier, std::optional<std::string> url, std::string parent = {}) {
    btm::UserItem item;
    item.Type = std::move(type);
    item.Identifier = std::move(identifier);
    if (url) item.URL = btm::URL{"file", "", *url, "", ""};
    item.ParentIdentifier = std::move(parent);
    return item;
}

TEST_F(LaunchItems, ItemsFromTheDumpSortedWithDuplicatesLegacyAndParents) {
    const std::string legacy = root.writeFile("/Library/LaunchDaemons/legacy.plist", plist({{"Program", program}}));
    root.writeFile("/Applications/Example.app/Contents/Library/LaunchAgents/a.plist",
                   plist({{"BundleProgram", "Contents/MacOS/agent"}}));
    btm::TaskOutput output;
    output.UserRecords.resize(2);
    output.UserRecords[0].Items = {
        entry("legacy daemon (0x10010)", "z.legacy", root("/nowhere.plist")),
        entry("app (0x2)", "app.example", root("/Applications/Example.app/")),
        entry("agent (0x8)", "b.agent", "Contents/Library/LaunchAgents/a.plist", "app.example"),
        entry("developer (0x20)", "ignored", root("/x")),
    };
    output.UserRecords[1].Items = {
        entry("legacy daemon (0x10010)", "z.legacy", legacy),  // replaces the first user's entry
        entry("agent (0x8)", "c.orphan", "Contents/Library/LaunchAgents/o.plist", "nobody"),
        entry("daemon (0x10)", "a.nourl", std::nullopt),
    };
    int pauses = 0;
    const BTMItems built = ItemsFromBTMOutput(
        output, [&] { ++pauses; }, tools());
    EXPECT_EQ(pauses, 4);
    ASSERT_EQ(built.Items.size(), 2u);
    const auto& agent = dynamic_cast<const launchItem&>(*built.Items[0]);
    EXPECT_EQ(agent.ItemType, "app_agent");
    EXPECT_EQ(agent.PlistFilePath, root("/Applications/Example.app/Contents/Library/LaunchAgents/a.plist"));
    EXPECT_EQ(agent.Path, appProgram);
    const auto& daemon = dynamic_cast<const launchItem&>(*built.Items[1]);
    EXPECT_EQ(daemon.PlistFilePath, legacy);
    EXPECT_EQ(daemon.Sha256, kHelloSha256);
    ASSERT_EQ(built.Errors.size(), 2u);
    EXPECT_EQ(built.Errors[0].text(), "missing plist URL for BTM item of type daemon (0x10) with identifier a.nourl");
    EXPECT_EQ(built.Errors[1].text(),
              "no parent provided for identifier c.orphan with URL Contents/Library/LaunchAgents/o.plist");
}

TEST_F(LaunchItems, BootoutRepeatsUntilLaunchctlSaysNotLoaded) {
    const struct {
        std::string name;
        std::vector<std::optional<int>> statuses;  // none: success
        std::size_t runs;
        std::size_t waits;
        std::optional<std::string> error;
    } cases[] = {
        {"loaded once", {std::nullopt, 113}, 2, 0, std::nullopt},
        {"each not-loaded status", {3}, 1, 0, std::nullopt},
        {"busy, then gone", {36, 36, 5}, 3, 2, std::nullopt},
        {"busy for good", {36, 36, 36, 36, 36, 36}, 6, 5, std::nullopt},
        {"keeps coming back",
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         5,
         0,
         std::nullopt},
        {"another failure", {std::nullopt, 2}, 2, 0, "unable to execute launchctl: exit status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command::FakeRunner launchctl;
        context::FakeSleeper waits;
        for (const auto& status : c.statuses) {
            launchctl.script(status ? gostd::Result<std::string>(tl::unexpected(exitStatus(*status)))
                                    : gostd::Result<std::string>(std::string()));
        }
        const auto failure = Bootout("system", "/Library/LaunchDaemons/x.plist", {&launchctl, &waits});
        EXPECT_EQ(failure ? std::optional(failure->text()) : std::nullopt, c.error);
        ASSERT_EQ(launchctl.calls().size(), c.runs);
        EXPECT_THAT(launchctl.calls()[0].command.args,
                    ElementsAre("bootout", "system", "/Library/LaunchDaemons/x.plist"));
        EXPECT_EQ(waits.pauses(), std::vector<context::Clock::duration>(c.waits, std::chrono::seconds(6)));
    }
    for (int status : {1, 5, 64, 112, 125}) {
        command::FakeRunner launchctl;
        launchctl.script(tl::unexpected(exitStatus(status)));
        EXPECT_EQ(Bootout("gui/501", "/x.plist", {&launchctl, &sleeper}), std::nullopt) << status;
    }
    command::FakeRunner broken;
    broken.script(tl::unexpected(gostd::Error("unable to execute launchctl: context deadline exceeded")));
    EXPECT_EQ(Bootout("system", "/x.plist", {&broken, &sleeper})->text(),
              "unable to execute launchctl: context deadline exceeded");
}

TEST_F(LaunchItems, StopProcessBootsOutOfEveryUsersDomainsThenSystemAndCollectsFailures) {
    launchItem item;
    item.PlistFilePath = "/Library/LaunchDaemons/x.plist";
    command::FakeRunner scripted;
    scripted.script(std::string("root 0\n_nobody   -2\nnot a line\nhuge 99999999999\nme\t501"));
    scripted.setHandler([](const command::Command& command) -> gostd::Result<std::string> {
        if (command.args[1] == "gui/501" || command.args[1] == "system") return tl::unexpected(exitStatus(2));
        return tl::unexpected(exitStatus(113));
    });
    const auto failure = item.StopProcess({&scripted, &sleeper});
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(),
              "2 errors occurred:\n\t* unable to execute launchctl: exit status 2\n\t* unable to execute launchctl: "
              "exit status 2\n\n");
    std::vector<std::string> domains;
    for (const auto& call : scripted.calls())
        domains.push_back(call.command.args.size() > 1 ? call.command.args[1] : "");
    EXPECT_THAT(domains, ElementsAre("-list", "user/0", "gui/0", "user/-2", "gui/-2", "user/501", "gui/501", "system"));
    ASSERT_TRUE(scripted.calls()[0].deadline);

    command::FakeRunner noDirectory;
    noDirectory.script(tl::unexpected(gostd::Error("unable to execute dscl: exit status 1")));
    EXPECT_EQ(item.StopProcess({&noDirectory, &sleeper})->text(), "unable to execute dscl: exit status 1");
    EXPECT_EQ(noDirectory.calls().size(), 1u);
}

TEST_F(LaunchItems, StopProcessThroughTheStandIns) {
    root.makeDirectory("/bin");
    std::filesystem::create_symlink(LAUNCHCTL_TOOL, root("/bin/launchctl"));
    std::filesystem::create_symlink(DSCL_STANDIN, root("/bin/dscl"));
    root.writeFile("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    const std::string previous = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (root("/bin") + ":" + previous).c_str(), 1);
    const std::string path =
        root.writeFile("/Library/LaunchDaemons/com.example.x.plist",
                       plist({{"Label", "com.example.x"}, {"ProgramArguments", textList({"/bin/sleep", "600"})}}));
    const bool loaded = command::systemRunner()
                            .ExecuteWithTimeout(std::chrono::seconds(60), "launchctl", {"bootstrap", "system", path})
                            .has_value();
    auto item = New(path, {&command::systemRunner(), &sleeper});
    const auto failure = item->StopProcess({&command::systemRunner(), &sleeper});
    ::setenv("PATH", previous.c_str(), 1);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(failure, std::nullopt) << failure->text();

    // Every user's two domains answer "not loaded"; the system domain stops the job, then says so.
    std::vector<std::pair<std::string, std::int64_t>> systemRuns;
    std::size_t userRuns = 0;
    const std::string log = fnd::readFile(root("/var/log/launchctl.log"));
    for (std::size_t start = 0, end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
        const auto line = fnd::parseJSON(log.substr(start, end - start));
        const auto& arguments = line.find("arguments")->asArray();
        if (arguments[0].asString() != "bootout") continue;
        EXPECT_EQ(arguments[2].asString(), path);
        const std::string domain = arguments[1].asString();
        if (domain == "system") {
            systemRuns.emplace_back(domain, line.find("status")->asInteger());
        } else {
            EXPECT_EQ(line.find("status")->asInteger(), 113) << domain;
            ++userRuns;
        }
    }
    EXPECT_GE(userRuns, 2u);  // root at least
    EXPECT_THAT(systemRuns, ElementsAre(std::pair<std::string, std::int64_t>{"system", 0},
                                        std::pair<std::string, std::int64_t>{"system", 113}));
}

}  // namespace
}  // namespace tarvelon::vlib::launchitem
