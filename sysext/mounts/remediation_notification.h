#pragma once

// The notice shown to the logged-in user after the extension has unmounted and ejected a suspicious
// installer disk image on its own: header and message come from the portal's settings, with
// "$NAME" standing for the ejected volume, and an optional "More Information" button opens a web
// page. `show()` returns as soon as the alert is up; when there is a button, a thread of its own
// waits for the answer.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/config/installer_analyzer_config.h"
#include "platform/foundation/typed_error.h"
#include "platform/notifications/user_notifier.h"

namespace tarvelon::sysext {

class DiskImageRemediationNotification {
public:
    enum class Errors { failedToCreateNotification };

    // The alert service refused the alert. No text of its own: its display text is the platform's
    // generic one.
    class Failure : public platform::foundation::UndescribedError<Errors> {
    public:
        explicit Failure(std::int32_t errorCode);
        std::int32_t errorCode() const { return errorCode_; }

    private:
        std::int32_t errorCode_;
    };

    // The response threads of shown notices. Nobody waits for them in the extension; each ends with
    // its alert's answer or timeout. Tests wait for them.
    class ResponseTasks {
    public:
        static std::shared_ptr<ResponseTasks> shared();

        void start(std::function<void()> task);
        // Waits until every task started so far has ended.
        void waitForAll();
        std::size_t started() const;

    private:
        struct State {
            mutable std::mutex mutex;  // guards running and started
            std::condition_variable ended;
            std::size_t running = 0;
            std::size_t started = 0;
        };
        std::shared_ptr<State> state_ = std::make_shared<State>();
    };

    // What a notice is shown with; empty members get the real ones (the system's notifier, the
    // workspace, the process's response tasks).
    struct Presenter {
        std::shared_ptr<platform::notifications::UserNotifier> notifier;
        std::function<void(const std::string& url)> openURL;
        std::shared_ptr<ResponseTasks> tasks;
    };

    static constexpr double kTimeoutSeconds = 60;
    static constexpr double kResponsePollSeconds = 0.01;

    DiskImageRemediationNotification(common::RemediationUserNotificationSettings settings,
                                     std::optional<std::string> volumeName, Presenter presenter = {});

    // Builds and shows the alert; throws Failure when it is refused.
    void show();

    const common::RemediationUserNotificationSettings& settings() const { return settings_; }
    const std::optional<std::string>& volumeName() const { return volumeName_; }

    // The address behind "More Information": only a valid http or https URL counts, since the page
    // opens in the user's session.
    static std::optional<std::string> moreInformationURL(const std::optional<std::string>& text);

private:
    common::RemediationUserNotificationSettings settings_;
    std::optional<std::string> volumeName_;
    Presenter presenter_;
};

}  // namespace tarvelon::sysext
