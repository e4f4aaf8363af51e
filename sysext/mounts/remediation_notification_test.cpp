#include "sysext/mounts/remediation_notification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "sysext/mounts/mount_handling.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
namespace notifications = platform::notifications;
using common::RemediationUserNotificationSettings;

// Shows nothing: records each alert, refuses with the scripted error code, and answers the
// scripted responses in turn (none meaning "no response yet"), then the timeout's.
class ScriptedNotifier : public notifications::UserNotifier {
public:
    notifications::AlertCreation create(double timeoutSeconds, std::uint64_t flags,
                                        const fnd::Value& dictionary) override {
        std::lock_guard lock(mutex);
        alerts.push_back(dictionary);
        timeouts.push_back(timeoutSeconds);
        this->flags.push_back(flags);
        if (errorCode != 0) return {nullptr, errorCode};
        auto alert = std::make_shared<notifications::Alert>();
        alert->timeoutSeconds = timeoutSeconds;
        return {alert, 0};
    }
    std::optional<std::uint64_t> receiveResponse(const notifications::AlertHandle& alert, double waitSeconds) override {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(alert);
        waits.push_back(waitSeconds);
        if (responses.empty()) return notifications::kCancelResponse;
        const auto response = responses.front();
        responses.pop_front();
        return response;
    }

    std::mutex mutex;  // guards every member below
    std::int32_t errorCode = 0;
    std::deque<std::optional<std::uint64_t>> responses;
    std::vector<fnd::Value> alerts;
    std::vector<double> timeouts;
    std::vector<std::uint64_t> flags;
    std::vector<double> waits;
};

class RemediationNotificationTest : public ::testing::Test {
protected:
    DiskImageRemediationNotification notice(RemediationUserNotificationSettings settings,
                                            std::optional<std::string> volumeName = "Installer") {
        DiskImageRemediationNotification::Presenter presenter;
        presenter.notifier = notifier;
        presenter.openURL = [this](const std::string& url) {
            std::lock_guard lock(openedMutex);
            opened.push_back(url);
        };
        presenter.tasks = tasks;
        return DiskImageRemediationNotification(std::move(settings), std::move(volumeName), std::move(presenter));
    }
    // The alert shown, after its response thread (if any) has ended.
    fnd::Value shown() {
        tasks->waitForAll();
        std::lock_guard lock(notifier->mutex);
        EXPECT_EQ(notifier->alerts.size(), 1u);
        return notifier->alerts.empty() ? fnd::Value() : notifier->alerts.back();
    }
    std::vector<std::string> openedURLs() {
        tasks->waitForAll();
        std::lock_guard lock(openedMutex);
        return opened;
    }

    testing::TempRoot root;
    std::shared_ptr<ScriptedNotifier> notifier = std::make_shared<ScriptedNotifier>();
    std::shared_ptr<DiskImageRemediationNotification::ResponseTasks> tasks =
        std::make_shared<DiskImageRemediationNotification::ResponseTasks>();
    std::mutex openedMutex;  // guards opened
    std::vector<std::string> opened;
};

const fnd::Value* member(const fnd::Value& alert, std::string_view key) { return alert.find(key); }

TEST_F(RemediationNotificationTest, ReplacesTheNamePlaceholderInHeaderAndMessage) {
    struct Case {
        std::string text;
        std::optional<std::string> volumeName;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"$NAME was ejected", "Installer", "Installer was ejected"},
        {"$NAME and $NAME", "Installer", "Installer and Installer"},
        {"A disk image was ejected", "Installer", "A disk image was ejected"},
        {"$NAME was ejected", std::nullopt, "<unknown image> was ejected"},
        {"$name and $NAMES", "X", "$name and XS"},
        {"$NAME!", "$NAME", "$NAME!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        notifier = std::make_shared<ScriptedNotifier>();
        notice({c.text, c.text, std::nullopt}, c.volumeName).show();
        const fnd::Value alert = shown();
        EXPECT_EQ(member(alert, notifications::kAlertHeaderKey)->asString(), c.expected);
        EXPECT_EQ(member(alert, notifications::kAlertMessageKey)->asString(), c.expected);
    }
}

TEST_F(RemediationNotificationTest, WithoutMessageOrAddressShowsAHeaderOnlyAlertAndStartsNoThread) {
    notice({"$NAME was ejected", std::nullopt, std::nullopt}).show();
    fnd::Value expected = fnd::Value::object();
    expected.set(std::string(notifications::kAlertHeaderKey), fnd::Value("Installer was ejected"));
    EXPECT_EQ(shown(), expected);
    EXPECT_EQ(notifier->timeouts, std::vector<double>{60});
    EXPECT_EQ(notifier->flags, std::vector<std::uint64_t>{notifications::kStopAlertLevel});
    EXPECT_EQ(tasks->started(), 0u);
}

TEST_F(RemediationNotificationTest, ShowsTheInstalledApplicationsIconOnlyWhenItIsThere) {
    const RemediationUserNotificationSettings settings{"h", std::nullopt, std::nullopt};
    auto iconOf = [&] {
        notifier = std::make_shared<ScriptedNotifier>();
        notice(settings).show();
        const fnd::Value alert = shown();
        const fnd::Value* icon = member(alert, notifications::kIconURLKey);
        return icon ? std::optional<std::string>(icon->asString()) : std::nullopt;
    };
    EXPECT_EQ(iconOf(), std::nullopt);  // no bundle
    root.makeDirectory("/Applications/Tarvelon.app/Contents/Resources");
    EXPECT_EQ(iconOf(), std::nullopt);  // a bundle without the icon
    const std::string icon = root.writeFile("/Applications/Tarvelon.app/Contents/Resources/AppIcon.icns", "icns");
    EXPECT_EQ(iconOf(), fnd::URL::fileURL(icon).absoluteString());
}

TEST_F(RemediationNotificationTest, OnlyAWebAddressGetsTheButtonAndAResponseThread) {
    for (const char* text : {"not a url", "", "file:///etc/passwd", "javascript:alert(1)", "ftp://127.0.0.1/x",
                             "https:127.0.0.1", "https:///path"}) {
        SCOPED_TRACE(text);
        notifier = std::make_shared<ScriptedNotifier>();
        notice({"h", std::nullopt, std::string(text)}).show();
        const fnd::Value alert = shown();
        EXPECT_EQ(member(alert, notifications::kAlternateButtonTitleKey), nullptr);
        EXPECT_EQ(tasks->started(), 0u);
    }
    notifier = std::make_shared<ScriptedNotifier>();
    notice({"h", std::nullopt, "HTTPS://127.0.0.1/more?x=1"}).show();
    const fnd::Value alert = shown();
    EXPECT_EQ(member(alert, notifications::kAlternateButtonTitleKey)->asString(), "More Information");
    EXPECT_EQ(tasks->started(), 1u);
}

TEST_F(RemediationNotificationTest, OpensTheAddressOnlyForTheAlternateResponse) {
    using notifications::kAlternateResponse;
    using notifications::kCancelResponse;
    using notifications::kDefaultResponse;
    using notifications::kOtherResponse;
    struct Case {
        const char* name;
        std::deque<std::optional<std::uint64_t>> responses;
        std::vector<std::string> opened;
    };
    const std::string url = "https://127.0.0.1/more";
    const std::vector<Case> cases = {
        {"alternate after waiting", {std::nullopt, std::nullopt, kAlternateResponse}, {url}},
        {"alternate with higher flag bits", {0x100 | kAlternateResponse}, {url}},
        {"default", {kDefaultResponse}, {}},
        {"other", {kOtherResponse}, {}},
        {"timed out", {std::nullopt, kCancelResponse}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifier = std::make_shared<ScriptedNotifier>();
        notifier->responses = c.responses;
        // Further responses after the first must not be asked for.
        notifier->responses.push_back(kAlternateResponse);
        opened.clear();
        notice({"h", std::nullopt, url}).show();
        EXPECT_EQ(openedURLs(), c.opened);
        std::lock_guard lock(notifier->mutex);
        EXPECT_EQ(notifier->responses.size(), 1u);
        EXPECT_THAT(notifier->waits, ::testing::Each(0.01));
    }
}

TEST_F(RemediationNotificationTest, ARefusedAlertFailsWithItsErrorCodeAndStartsNothing) {
    notifier->errorCode = -60;
    try {
        notice({"h", std::nullopt, "https://127.0.0.1/more"}).show();
        FAIL() << "shown";
    } catch (const DiskImageRemediationNotification::Failure& failure) {
        EXPECT_EQ(failure.value(), DiskImageRemediationNotification::Errors::failedToCreateNotification);
        EXPECT_EQ(failure.errorCode(), -60);
        EXPECT_EQ(failure.localizedDescription(),
                  "The operation couldn’t be completed. "
                  "(com_tarvelon_sysext.DiskImageRemediationNotification.Errors error 0.)");
    }
    EXPECT_EQ(tasks->started(), 0u);
}

TEST_F(RemediationNotificationTest, TheMountHandlingsNoticeIsShownThroughTheSystemNotifier) {
    MountHandling::remediationNotice()({"$NAME was ejected", "Eject of $NAME", std::nullopt}, "Installer");
    const std::string text = fnd::readFile(notifications::RecordingUserNotifier::alertsPath());
    const fnd::Value alert = *fnd::parseJSON(text.substr(0, text.find('\n'))).find("alert");
    EXPECT_EQ(member(alert, notifications::kAlertHeaderKey)->asString(), "Installer was ejected");
    EXPECT_EQ(member(alert, notifications::kAlertMessageKey)->asString(), "Eject of Installer");
}

}  // namespace
}  // namespace tarvelon::sysext
