#include "velmora/upload_retrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::velmora {
namespace {

namespace fnd = platform::foundation;
using ::testing::ElementsAre;
using testing::TestPortal;

class UploadRetrierTest : public ::testing::Test {
protected:
    platform::url_session::Request notice(int id) const {
        return {"PUT", portal.apiURL() + "oxa/events/" + std::to_string(id) + "?events=3"};
    }
    std::vector<std::string> lines() const { return capture.messages("upload-retrier"); }

    testing::TempRoot root;
    testing::LogCapture capture;
    TestPortal portal;
    fnd::ManualContinuousClock clock;
    // Last: its loop stops before the clock and the portal go.
    UploadRetrier retrier{clock};
};

TEST_F(UploadRetrierTest, NoticesBeforeStartAreDroppedAndQueuedOnesResentInOrder) {
    retrier.enqueue(notice(1));
    retrier.start();
    retrier.start();  // one loop only: the waits below would interleave otherwise
    for (int id = 2; id <= 4; ++id) retrier.enqueue(notice(id));

    ASSERT_TRUE(clock.waitForSleeps(6));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{30, 10, 30, 10, 30, 10}));
    std::vector<std::string> paths;
    for (const auto& request : portal.journal(TestPortal::Route::notice)) paths.push_back(request.path);
    EXPECT_THAT(paths, ElementsAre("/api/oxa/events/2", "/api/oxa/events/3", "/api/oxa/events/4"));
    const std::string url = portal.apiURL() + "oxa/events/2?events=3";
    EXPECT_EQ(lines().at(0), "Received a retry request, but UploadRetrier is not running");
    EXPECT_EQ(lines().at(1), "Queueing retry attempt for failed notify request to " + url);
    const auto all = lines();
    EXPECT_EQ(std::count(all.begin(), all.end(), "Retry of notify upload was successful!"), 3);
    EXPECT_NE(std::find(all.begin(), all.end(), "Retrying failed notify upload: " + url), all.end());
}

TEST_F(UploadRetrierTest, AResendFailingToTheEndIsLoggedAndDropped) {
    portal.setDefault(TestPortal::Route::notice, {500, "down"});
    retrier.start();
    retrier.enqueue(notice(7));
    ASSERT_TRUE(clock.waitForSleeps(7));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{30, 5, 10, 20, 40, 80, 60}));
    EXPECT_EQ(portal.journal(TestPortal::Route::notice).size(), 6u);
    EXPECT_EQ(lines().back(), "Retry of notify upload failed: Request to " + portal.apiURL() +
                                  "oxa/events/7 failed with error 500: down");
}

TEST_F(UploadRetrierTest, ANewBaseIntervalTakesEffectFromTheNextResend) {
    portal.setDefault(TestPortal::Route::notice, {500, ""});
    retrier.start();
    retrier.setBaseRetryInterval(20);
    retrier.enqueue(notice(1));
    ASSERT_TRUE(clock.waitForSleeps(7));
    EXPECT_EQ(clock.sleepSeconds(), (std::vector<std::int64_t>{30, 20, 40, 80, 160, 320, 60}));
}

}  // namespace
}  // namespace tarvelon::velmora
