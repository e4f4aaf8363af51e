#include "vlib/btm/btm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <sstream>

#include "vlib/command/fake_runner.h"

namespace tarvelon::vlib::btm {
namespace {

using ::testing::ElementsAre;

// Two users; the payload list sits between them and does not close the first section.
constexpr std::string_view kDump = R"(========================
 Records for UID -2 : FFFFEEEE-DDDD-CCCC-BBBB-AAAAFFFFFFFE
========================

 ServiceManagement migrated: true
 SharedFileList migrated: false
 LaunchServices registered: (null)

 Items:

 #1:
                 UUID: 1f2a3b4c-0000-1111-2222-333344445555
                 Name: Helper
       Developer Name: (null)
      Team Identifier: ABCDE12345
                 Type: legacy daemon (0x10010)
                Flags: [ legacy ] (0x1)
          Disposition: [enabled, allowed, visible, notified] (0xb)
           Identifier: 16.com.example.helper
                  URL: file:///Library/LaunchDaemons/com.example.helper.plist
      Executable Path: /Library/Example/helper
           Generation: 12
    Bundle Identifier: com.example.helper
    Assoc. Bundle IDs: [ ]
    Parent Identifier: Example
   Embedded Item Identifiers:
                   #1: 16.com.example.one
                   #2: 16.com.example.two

 #2:
                 UUID: 2f2a3b4c-0000-1111-2222-333344445555
                 Name: (null)
      Team Identifier: ABCDE12345
                 Type: app (0x2)
           Identifier: 2.com.example.app
                  URL: Contents/Library/LaunchAgents/com.example.agent.plist
      Executable Path: /Applications/Example.app
           Generation: not-a-number
    Bundle Identifier: com.example.app
    Parent Identifier: Unknown Developer

MDM Payload UUIDs:
 #1: 0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D
 2: payload 0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5e (profile)

 Records for UID 501 : 11112222-3333-4444-5555-666677778888
 Items:
 #1:
                 UUID: 3f2a3b4c-0000-1111-2222-333344445555
                 Type: agent (0x8)
           Identifier: 8.com.example.agent
                  URL: file:///Users/me/Library/LaunchAgents/My%20Agent.plist
           Generation: 99999999999999999999
)";

TEST(BtmParseOutput, ReadsUsersItemsEmbeddedIdentifiersAndPayloads) {
    auto parsed = ParseOutput(kDump);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->UserRecords.size(), 2u);
    EXPECT_THAT(parsed->MDMPayloadUUIDs, ElementsAre("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D",
                                                     "payload 0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5e (profile)"));

    const UserRecord& first = parsed->UserRecords[0];
    EXPECT_EQ(first.UserId, -2);
    EXPECT_EQ(first.UUID, "FFFFEEEE-DDDD-CCCC-BBBB-AAAAFFFFFFFE");
    EXPECT_TRUE(first.ServiceManagementMigrated);
    EXPECT_FALSE(first.SharedFileListMigrated);
    EXPECT_FALSE(first.LaunchServicesRegistered);
    ASSERT_EQ(first.Items.size(), 2u);

    const UserItem& helper = first.Items[0];
    EXPECT_EQ(helper.Name, "Helper");
    EXPECT_EQ(helper.DeveloperName, std::nullopt);  // "(null)" leaves it absent
    EXPECT_EQ(helper.Type, "legacy daemon (0x10010)");
    EXPECT_EQ(helper.Flags, std::vector<std::string>{"legacy"});
    EXPECT_EQ(helper.Disposition, (std::vector<std::string>{"enabled", "allowed", "visible", "notified"}));
    EXPECT_EQ(helper.AssociatedBundleIDs, std::vector<std::string>{""});  // blanks only: one empty text
    ASSERT_TRUE(helper.URL);
    EXPECT_EQ(helper.URL->Scheme, "file");
    EXPECT_EQ(helper.URL->Path, "/Library/LaunchDaemons/com.example.helper.plist");  // split at the first colon only
    EXPECT_EQ(helper.Generation, 12);
    EXPECT_EQ(helper.ParentIdentifier, "Example");
    EXPECT_THAT(helper.EmbeddedItemIdentifiers, ElementsAre("16.com.example.one", "16.com.example.two"));

    const UserItem& app = first.Items[1];
    EXPECT_EQ(app.Name, std::nullopt);
    EXPECT_EQ(app.Flags, std::nullopt);  // never given
    ASSERT_TRUE(app.URL);
    EXPECT_EQ(app.URL->Scheme, "");
    EXPECT_EQ(app.URL->Path, "Contents/Library/LaunchAgents/com.example.agent.plist");
    EXPECT_EQ(app.Generation, 0);

    const UserRecord& second = parsed->UserRecords[1];
    EXPECT_EQ(second.UserId, 501);
    ASSERT_EQ(second.Items.size(), 1u);
    EXPECT_EQ(second.Items[0].URL->Path, "/Users/me/Library/LaunchAgents/My Agent.plist");
    EXPECT_EQ(second.Items[0].Generation, std::numeric_limits<std::int64_t>::max());
}

TEST(BtmParseOutput, EmptyInputAndSeparatorsGiveAnEmptyResult) {
    for (std::string_view text : {"", "\n\n", "======\n\n=========\n"}) {
        auto parsed = ParseOutput(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, TaskOutput{});
    }
}

TEST(BtmParseOutput, SmallCasesOfHeadersBracketsAndValues) {
    // A uid beyond an int converts to 0; a value without brackets leaves the list unset; an
    // attribute line before the first "#" is dropped.
    auto parsed = ParseOutput(
        "Records for UID 99999999999 : 11112222-3333-4444-5555-666677778888\n"
        "Items:\n"
        "UUID: dropped\n"
        "#1:\n"
        "Flags: legacy\n"
        "Disposition: ] backwards [\n");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->UserRecords.size(), 1u);
    EXPECT_EQ(parsed->UserRecords[0].UserId, 0);
    ASSERT_EQ(parsed->UserRecords[0].Items.size(), 1u);
    const UserItem& item = parsed->UserRecords[0].Items[0];
    EXPECT_EQ(item.UUID, "");
    EXPECT_EQ(item.Flags, std::nullopt);
    EXPECT_EQ(item.Disposition, std::nullopt);
}

TEST(BtmParseOutput, EveryUnexpectedLineFailsTheWholeParse) {
    constexpr std::string_view header = "Records for UID 0 : 11112222-3333-4444-5555-666677778888\n";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"hello\n", "problem reading line [hello]: expected user records or MDM payloads at start of input"},
        {std::string(header) + " Colour: blue\n",
         "problem reading line [Colour: blue]: expected user record attribute or 'Items:' header"},
        {std::string(header) + "Items:\n#1:\n Colour: blue\n",
         "problem reading line [Colour: blue]: expected user item attribute or 'Embedded Item Identifiers' header"},
        {std::string(header) + "Items:\n#1:\n Team Identifier: (null)\n",
         "problem reading line [Team Identifier: (null)]: expected user item attribute or 'Embedded Item "
         "Identifiers' header"},
        {std::string(header) + "Items:\n#1:\n URL: :nothing\n",
         "problem reading line [URL: :nothing]: expected user item attribute or 'Embedded Item Identifiers' header"},
        {std::string(header) + "Items:\n#1:\nEmbedded Item Identifiers:\n one\n",
         "problem reading line [one]: expected embedded item identifier entry"},
        {"MDM Payload UUIDs:\n #1: not-a-uuid\n", "problem reading line [#1: not-a-uuid]: expected MDM payload UUID"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseOutput(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().text(), c.error);
    }
}

TEST(BtmParseOutput, ALineBeyondTheLimitEndsTheReadingWithWhatWasRead) {
    std::string text = "Records for UID 0 : 11112222-3333-4444-5555-666677778888\nItems:\n#1:\nUUID: kept\n";
    text += std::string(kMaxLineBytes + 1, 'x') + "\nnever reached\n";
    std::istringstream stream(text);
    for (auto parsed : {ParseOutput(text), ParseOutput(stream)}) {
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->UserRecords.size(), 1u);
        ASSERT_EQ(parsed->UserRecords[0].Items.size(), 1u);
        EXPECT_EQ(parsed->UserRecords[0].Items[0].UUID, "kept");
    }
}

TEST(BtmParseURL, ReferencesAndFailures) {
    auto absolute = parseURL("file://localhost/Applications/My%20App.app/?x=1#top");
    ASSERT_TRUE(absolute) << absolute.error();
    EXPECT_EQ(*absolute, (URL{"file", "localhost", "/Applications/My App.app/", "x=1", "top"}));
    auto relative = parseURL("../Library/x.plist");
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative->Path, "../Library/x.plist");
    EXPECT_EQ(parseURL("a:b/c")->Scheme, "a");
    EXPECT_EQ(parseURL("/bad%zzescape").error().text(), R"(parse "/bad%zzescape": invalid URL escape "%zz")");
    EXPECT_EQ(parseURL(":x").error().text(), R"(parse ":x": missing protocol scheme)");
    EXPECT_EQ(parseURL("1a:x").error().text(), R"(parse "1a:x": first path segment in URL cannot contain colon)");
}

TEST(BtmDump, RootRunsTheToolAndParsesItsReport) {
    command::FakeRunner runner;
    runner.script(std::string(kDump));
    auto dumped = Dump(runner);
    if (::geteuid() != 0) {
        ASSERT_TRUE(dumped);
        EXPECT_EQ(*dumped, TaskOutput{});
        EXPECT_TRUE(runner.calls().empty());
        return;
    }
    ASSERT_TRUE(dumped) << dumped.error();
    EXPECT_EQ(dumped->UserRecords.size(), 2u);
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_THAT(call.command.program, ::testing::EndsWith("/usr/bin/sfltool"));
    EXPECT_THAT(call.command.args, ElementsAre("dumpbtm"));
    ASSERT_TRUE(call.deadline);
    EXPECT_LE(*call.deadline - context::Clock::now(), std::chrono::seconds(60));

    runner.script(tl::unexpected(gostd::Error("unable to execute /usr/bin/sfltool dumpbtm: exit status 1")));
    EXPECT_EQ(Dump(runner).error().text(), "unable to execute /usr/bin/sfltool dumpbtm: exit status 1");
}

TEST(BtmDump, TheStandInReportsAnEmptyDatabase) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root takes the dump";
    struct ToolRunner final : command::Runner {
        gostd::Result<std::string> Run(const context::Context& context, const command::Command& command) override {
            command::Command real = command;
            real.program = SFLTOOL_STANDIN;
            return command::systemRunner().Run(context, real);
        }
    } runner;
    auto dumped = Dump(runner);
    ASSERT_TRUE(dumped) << dumped.error();
    EXPECT_EQ(*dumped, TaskOutput{});
}

}  // namespace
}  // namespace tarvelon::vlib::btm
