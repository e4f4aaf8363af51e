#include "vlib/notification/notification.h"

#include <gtest/gtest.h>

#include "vlib/log/log_capture.h"

namespace tarvelon::vlib::notification {
namespace {

TEST(NotificationResult, LogWritesOneWarningPerFailureInFieldOrder) {
    log::fakes::LogCapture capture;
    Result result;
    result.SaveError = gostd::Error("disk full");
    result.ImpersonateError = gostd::Error("no console user");
    result.DisplayErrors = {std::nullopt, gostd::Error("timed out"), gostd::Error("gone")};
    result.CloseErrors = {gostd::Error("busy"), std::nullopt};
    result.RemoveError = gostd::Error("still open");
    result.Log();
    EXPECT_EQ(capture.entries(), (std::vector<std::string>{
                                     "warn unable to save host isolation notification: disk full",
                                     "warn unable to impersonate user: no console user",
                                     "warn unable to display host isolation notification #1: timed out",
                                     "warn unable to display host isolation notification #2: gone",
                                     "warn unable to close impersonation #0: busy",
                                     "warn unable to remove host isolation notification: still open",
                                 }));
}

TEST(NotificationResult, NoFailuresWriteNothing) {
    log::fakes::LogCapture capture;
    Result{{}, {}, {std::nullopt}, {std::nullopt}, {}}.Log();
    EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
}  // namespace tarvelon::vlib::notification
