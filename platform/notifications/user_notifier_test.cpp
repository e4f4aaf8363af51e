#include "platform/notifications/user_notifier.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::notifications {
namespace {

namespace fnd = tarvelon::platform::foundation;

fnd::Value alertDictionary(const std::string& header) {
    fnd::Value dictionary = fnd::Value::object();
    dictionary.set(std::string(kAlertHeaderKey), fnd::Value(header));
    dictionary.set(std::string(kAlternateButtonTitleKey), fnd::Value("More Information"));
    return dictionary;
}

class RecordingUserNotifierTest : public ::testing::Test {
protected:
    ::tarvelon::testing::TempRoot root;
    fnd::Date now{800000000};
    RecordingUserNotifier notifier{[this] { return now; }};
};

TEST_F(RecordingUserNotifierTest, RecordsEachAlertAsOneLine) {
    const AlertCreation first = notifier.create(60, kStopAlertLevel, alertDictionary("Ejected \"a\""));
    const AlertCreation second = notifier.create(5, kStopAlertLevel, alertDictionary("second"));
    ASSERT_EQ(first.errorCode, 0);
    ASSERT_TRUE(first.alert);
    ASSERT_TRUE(second.alert);
    EXPECT_NE(first.alert->id, second.alert->id);

    const std::string text = fnd::readFile(RecordingUserNotifier::alertsPath());
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const fnd::Value line = fnd::parseJSON(text.substr(0, newline));
    EXPECT_EQ(line.find("timeout")->asInteger(), 60);
    EXPECT_EQ(line.find("flags")->asInteger(), 0);
    EXPECT_EQ(*line.find("alert"), alertDictionary("Ejected \"a\""));
    EXPECT_EQ(fnd::parseJSON(text.substr(newline + 1)).find("alert")->find(kAlertHeaderKey)->asString(), "second");
}

TEST_F(RecordingUserNotifierTest, RefusesAlertsItCannotShowWithAnErrorCode) {
    fnd::Value noHeader = fnd::Value::object();
    noHeader.set(std::string(kAlertMessageKey), fnd::Value("text"));
    for (const fnd::Value& dictionary : {noHeader, fnd::Value("header"), fnd::Value()}) {
        const AlertCreation created = notifier.create(60, 0, dictionary);
        EXPECT_EQ(created.errorCode, EINVAL);
        EXPECT_FALSE(created.alert);
    }
    fnd::createDirectories(RecordingUserNotifier::alertsPath());  // a folder where the file goes
    const AlertCreation created = notifier.create(60, 0, alertDictionary("h"));
    EXPECT_NE(created.errorCode, 0);
    EXPECT_FALSE(created.alert);
}

TEST_F(RecordingUserNotifierTest, AnswersCancelOnceTheTimeoutHasPassed) {
    const AlertHandle alert = notifier.create(60, 0, alertDictionary("h")).alert;
    ASSERT_TRUE(alert);
    EXPECT_EQ(notifier.receiveResponse(alert, 0), std::nullopt);
    now.timeIntervalSinceReferenceDate += 59.9;
    EXPECT_EQ(notifier.receiveResponse(alert, 0.01), std::nullopt);
    now.timeIntervalSinceReferenceDate += 0.1;
    EXPECT_EQ(notifier.receiveResponse(alert, 0.01), kCancelResponse);
    EXPECT_EQ(notifier.receiveResponse(alert, 0), kCancelResponse);

    const AlertHandle untimed = notifier.create(0, 0, alertDictionary("h")).alert;
    now.timeIntervalSinceReferenceDate += 1e6;
    EXPECT_EQ(notifier.receiveResponse(untimed, 0), std::nullopt);
}

}  // namespace
}  // namespace tarvelon::platform::notifications
