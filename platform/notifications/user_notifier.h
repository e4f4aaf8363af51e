#pragma once

// Stand-in for the system's user-notification alerts: a modal alert with a header, an optional
// message, an icon and buttons, shown to the logged-in user, whose answer is asked for afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/date.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::notifications {

// Keys of an alert's dictionary; every value is a text.
inline constexpr std::string_view kAlertHeaderKey = "AlertHeader";
inline constexpr std::string_view kAlertMessageKey = "AlertMessage";
inline constexpr std::string_view kIconURLKey = "IconURL";
inline constexpr std::string_view kAlternateButtonTitleKey = "AlternateButtonTitle";

// Creation flags: the alert level.
inline constexpr std::uint64_t kStopAlertLevel = 0;
// The two low bits of the response flags: which button answered the alert.
inline constexpr std::uint64_t kDefaultResponse = 0;
inline constexpr std::uint64_t kAlternateResponse = 1;
inline constexpr std::uint64_t kOtherResponse = 2;
inline constexpr std::uint64_t kCancelResponse = 3;
inline constexpr std::uint64_t kResponseMask = 3;

// An alert that was shown. Whoever holds the handle may ask for its response.
struct Alert {
    std::uint64_t id = 0;
    // Seconds until the alert answers by itself with kCancelResponse; 0 or less: never.
    double timeoutSeconds = 0;
    foundation::Date createdAt;
};
using AlertHandle = std::shared_ptr<const Alert>;

// What creating an alert gave: an alert and error code 0, or a non-zero error code (no alert).
struct AlertCreation {
    AlertHandle alert;
    std::int32_t errorCode = 0;
};

class UserNotifier {
public:
    virtual ~UserNotifier() = default;

    // Shows an alert built from `dictionary` (an object with the keys above) and returns at once.
    virtual AlertCreation create(double timeoutSeconds, std::uint64_t flags, const foundation::Value& dictionary) = 0;

    // Waits at most `waitSeconds` for the alert's response: none when there is none yet, else the
    // response flags (the button in their two low bits).
    virtual std::optional<std::uint64_t> receiveResponse(const AlertHandle& alert, double waitSeconds) = 0;
};

// The backend of this machine: every alert is appended as one JSON line ({"id", "timeout",
// "flags", "alert": the dictionary}) to `alertsPath()`. Nobody is there to press a button, so an
// alert answers kCancelResponse once its timeout has passed by `clock`, and never before. A
// dictionary that is no object or has no text header is refused with EINVAL, a failed write with
// its errno.
class RecordingUserNotifier final : public UserNotifier {
public:
    explicit RecordingUserNotifier(foundation::Clock clock = foundation::systemClock());

    AlertCreation create(double timeoutSeconds, std::uint64_t flags, const foundation::Value& dictionary) override;
    std::optional<std::uint64_t> receiveResponse(const AlertHandle& alert, double waitSeconds) override;

    // "<root>/var/log/tarvelon/user-notifications.jsonl".
    static std::string alertsPath();

private:
    foundation::Clock clock_;
};

// The process's notifier: a RecordingUserNotifier on the system clock.
std::shared_ptr<UserNotifier> systemUserNotifier();

}  // namespace tarvelon::platform::notifications
