#include "installer_pane/tarvelon_installer_pane.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::installer_pane {
namespace {

namespace fnd = platform::foundation;

using Alert = std::pair<std::string, std::string>;

class RecordingAlerts final : public AlertSink {
public:
    void showAlert(const std::string& title, const std::string& message) override {
        alerts.emplace_back(title, message);
    }
    std::vector<Alert> alerts;
};

constexpr auto kForward = InstallerSectionDirection::forward;
constexpr auto kBackward = InstallerSectionDirection::backward;
const std::string kKey = "0123456789abcdef0123456789abcdef";

class InstallerPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_.makeDirectory("/tmp");
        pane_.didEnterPane(kForward);
    }
    void fill(const std::string& accountKey, const std::string& organization, const std::string& tags) {
        pane_.uiAccountKey().stringValue = accountKey;
        pane_.uiOrganization().stringValue = organization;
        pane_.uiTags().stringValue = tags;
    }
    bool fileWritten() const { return fnd::fileExists(root_("/tmp/vagent.yaml")); }
    std::string fileText() const { return fnd::readFile(root_("/tmp/vagent.yaml")); }

    testing::TempRoot root_;
    RecordingAlerts alerts_;
    AgentConfig config_;
    TarvelonInstallerPane pane_{alerts_, config_};
};

TEST_F(InstallerPaneTest, EntersWithEditableFieldsAndItsTitle) {
    EXPECT_EQ(pane_.title(), "Setting up the Tarvelon Agent");
    for (TextField* field : {&pane_.uiAccountKey(), &pane_.uiOrganization(), &pane_.uiTags()}) {
        EXPECT_TRUE(field->editable);
        EXPECT_TRUE(field->selectable);
    }
    EXPECT_TRUE(alerts_.alerts.empty());
}

TEST_F(InstallerPaneTest, GoingForwardTrimsWritesBackAndSavesTheFile) {
    fill(" \t" + kKey + "\t ", "\t Acme Corp \xe3\x80\x80", "  tags kept\t as typed  ");
    ASSERT_TRUE(pane_.shouldExitPane(kForward));
    EXPECT_EQ(pane_.uiAccountKey().stringValue, kKey);
    EXPECT_EQ(pane_.uiOrganization().stringValue, "Acme Corp");
    EXPECT_EQ(pane_.uiTags().stringValue, "  tags kept\t as typed  ");
    for (TextField* field : {&pane_.uiAccountKey(), &pane_.uiOrganization()}) {
        EXPECT_EQ(field->borderWidth, 1.0);
        EXPECT_EQ(field->borderColour, Colour::lightGray);
    }
    EXPECT_FALSE(fileWritten());

    pane_.didExitPane(kForward);
    EXPECT_TRUE(alerts_.alerts.empty());
    EXPECT_EQ(config_.accountKey, kKey);
    EXPECT_EQ(config_.tags, "  tags kept\t as typed  ");
    EXPECT_EQ(fileText(), "account_key: " + kKey +
                              "\norganization_key: Acme Corp\ntags:   tags kept\t as typed  \nlaunch_wizard: 1\n");
}

TEST_F(InstallerPaneTest, RefusesAKeyOfAnyOtherLengthWithOnlyTheKeysAlert) {
    const std::string emoji = "\xf0\x9f\x94\x91";  // one character, two UTF-16 units
    const std::string accented = "\xc3\xa9";       // one character, one UTF-16 unit
    struct Case {
        std::string key;
        bool accepted;
    };
    std::string thirtyTwoAccented;
    for (int i = 0; i < 32; ++i) thirtyTwoAccented += accented;
    std::string sixteenEmoji;
    for (int i = 0; i < 16; ++i) sixteenEmoji += emoji;
    const std::vector<Case> cases = {
        {kKey.substr(1), false},
        {kKey + "x", false},
        {kKey + "\n", false},
        {"\n" + kKey, false},
        {kKey.substr(0, 31) + "\r", true},  // line breaks are characters like any other
        {"", false},
        {"   ", false},
        {thirtyTwoAccented, true},
        {thirtyTwoAccented.substr(2), false},
        {sixteenEmoji, true},
        {sixteenEmoji + accented, false},
        {"\xff\xfe" + kKey.substr(2), true},  // each stray byte counts as one character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        alerts_.alerts.clear();
        fill(c.key, "  ", "");
        EXPECT_FALSE(pane_.shouldExitPane(kForward));
        if (c.accepted) {
            EXPECT_EQ(alerts_.alerts, (std::vector<Alert>{{"Error", "Organization field is empty"}}));
            EXPECT_EQ(pane_.uiAccountKey().borderColour, Colour::lightGray);
            EXPECT_EQ(pane_.uiOrganization().stringValue, "");
        } else {
            EXPECT_EQ(alerts_.alerts, (std::vector<Alert>{{"Error", "Invalid Account Key entered"}}));
            EXPECT_EQ(pane_.uiAccountKey().borderWidth, 2.0);
            EXPECT_EQ(pane_.uiAccountKey().borderColour, Colour::systemRed);
            EXPECT_EQ(pane_.uiAccountKey().borderAlpha, 0.5);
            EXPECT_EQ(pane_.uiOrganization().borderColour, Colour::lightGray);
            EXPECT_EQ(pane_.uiOrganization().stringValue, "  ");  // not looked at
        }
    }
    EXPECT_FALSE(fileWritten());
}

TEST_F(InstallerPaneTest, RefusesABlankOrganizationAndEmptiesIt) {
    fill(kKey, " \t \xc2\xa0", "tags");
    EXPECT_FALSE(pane_.shouldExitPane(kForward));
    EXPECT_EQ(alerts_.alerts, (std::vector<Alert>{{"Error", "Organization field is empty"}}));
    EXPECT_EQ(pane_.uiOrganization().stringValue, "");
    EXPECT_EQ(pane_.uiOrganization().borderWidth, 2.0);
    EXPECT_EQ(pane_.uiOrganization().borderColour, Colour::systemRed);
    EXPECT_EQ(pane_.uiAccountKey().borderWidth, 1.0);

    // Correcting it clears the mark and lets the pane go.
    pane_.uiOrganization().stringValue = "Acme";
    EXPECT_TRUE(pane_.shouldExitPane(kForward));
    EXPECT_EQ(pane_.uiOrganization().borderWidth, 1.0);
    EXPECT_EQ(pane_.uiOrganization().borderColour, Colour::lightGray);
}

TEST_F(InstallerPaneTest, GoingBackNeverAlertsValidatesOrWrites) {
    fill(" short ", "", "t");
    EXPECT_TRUE(pane_.shouldExitPane(kBackward));
    pane_.didExitPane(kBackward);
    EXPECT_TRUE(alerts_.alerts.empty());
    EXPECT_FALSE(fileWritten());
    EXPECT_EQ(pane_.uiAccountKey().stringValue, " short ");
    EXPECT_EQ(pane_.uiAccountKey().backgroundColour, Colour::clear);
    EXPECT_EQ(pane_.uiOrganization().backgroundColour, Colour::clear);
    EXPECT_EQ(config_.accountKey, "");
}

TEST_F(InstallerPaneTest, AnUndefinedDirectionValidatesLikeForwardButOnlyForwardWrites) {
    const auto undefined = static_cast<InstallerSectionDirection>(7);
    fill("short", "Acme", "");
    EXPECT_FALSE(pane_.shouldExitPane(undefined));
    EXPECT_EQ(alerts_.alerts.size(), 1u);
    fill(kKey, "Acme", "");
    EXPECT_TRUE(pane_.shouldExitPane(undefined));
    pane_.didExitPane(undefined);
    EXPECT_FALSE(fileWritten());
}

TEST_F(InstallerPaneTest, ForwardAgainRewritesTheWholeFile) {
    fill(kKey, "First Organization With A Long Name", "first, tags, that, are, long");
    ASSERT_TRUE(pane_.shouldExitPane(kForward));
    pane_.didExitPane(kForward);
    ASSERT_TRUE(pane_.shouldExitPane(kBackward));
    pane_.didEnterPane(kBackward);
    fill(kKey, "Second", "");
    ASSERT_TRUE(pane_.shouldExitPane(kForward));
    pane_.didExitPane(kForward);
    EXPECT_EQ(fileText(), "account_key: " + kKey + "\norganization_key: Second\ntags: \nlaunch_wizard: 1\n");
    EXPECT_TRUE(alerts_.alerts.empty());
}

TEST_F(InstallerPaneTest, AFailedSaveAlertsWithItsReasonAndGoesOn) {
    fnd::removeItem(root_("/tmp"));
    fill(kKey, "Acme", "");
    ASSERT_TRUE(pane_.shouldExitPane(kForward));
    pane_.didExitPane(kForward);
    EXPECT_EQ(alerts_.alerts, (std::vector<Alert>{{"Error Saving Configuration", "No such file or directory"}}));
    EXPECT_EQ(config_.organizationKey, "Acme");
}

TEST(InstallerPaneTextTest, HandlesAnyBytes) {
    EXPECT_EQ(validUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
    EXPECT_EQ(validUTF8("\xff"
                        "a\xc3"),
              "\xef\xbf\xbd"
              "a\xef\xbf\xbd");
    EXPECT_EQ(validUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a lone surrogate
    EXPECT_EQ(validUTF8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");                  // an overlong form
    EXPECT_EQ(utf16Length("\xff\xf0\x9f\x94\x91"
                          "a"),
              4u);
    EXPECT_EQ(trimmingSpacesAndTabs("\xe2\x80\x83 \xff x \n\t"), "\xff x \n");
    EXPECT_EQ(trimmingSpacesAndTabs(" \t "), "");
    EXPECT_EQ(trimmingSpacesAndTabs("\xe2\x80"), "\xe2\x80");
}

}  // namespace
}  // namespace tarvelon::installer_pane
