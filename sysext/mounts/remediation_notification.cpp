#include "sysext/mounts/remediation_notification.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>
#include <utility>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/workspace/workspace.h"
#include "sysext/support/locations.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;
namespace notifications = platform::notifications;

namespace {

constexpr std::string_view kNoticeNamePlaceholder = "$NAME";
constexpr std::string_view kNoticeUnknownVolumeName = "<unknown image>";
constexpr std::string_view kNoticeErrorTypeName = "com_tarvelon_sysext.DiskImageRemediationNotification.Errors";
// A response thread stops asking this long after its alert should have timed out, even when the
// alert service never answers.
constexpr auto kNoticeResponseGrace = std::chrono::seconds(1);

// Plain, case-sensitive replacement in one pass: a name that itself holds "$NAME" stays as it is.
std::string replacingNoticePlaceholder(const std::string& text, const std::string& name) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(kNoticeNamePlaceholder); at != std::string::npos;
         at = text.find(kNoticeNamePlaceholder, from)) {
        out.append(text, from, at - from);
        out += name;
        from = at + kNoticeNamePlaceholder.size();
    }
    out.append(text, from);
    return out;
}

// The file URL of AppIcon.icns in the installed application bundle, when both are there.
std::optional<std::string> noticeIconURL() {
    const auto bundle = installedAppBundle();
    if (!bundle) return std::nullopt;
    const std::string path = bundle->contentsPath("Resources/AppIcon.icns");
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return fnd::URL::fileURL(path).absoluteString();
}

}  // namespace

DiskImageRemediationNotification::Failure::Failure(std::int32_t errorCode)
    : UndescribedError<Errors>(Errors::failedToCreateNotification,
                               "failedToCreateNotification(errorCode: " + std::to_string(errorCode) + ")",
                               kNoticeErrorTypeName),
      errorCode_(errorCode) {}

std::shared_ptr<DiskImageRemediationNotification::ResponseTasks>
DiskImageRemediationNotification::ResponseTasks::shared() {
    static const auto tasks = std::make_shared<ResponseTasks>();
    return tasks;
}

void DiskImageRemediationNotification::ResponseTasks::start(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
        ++state_->started;
    }
    auto finish = [state = state_] {
        std::lock_guard lock(state->mutex);
        --state->running;
        state->ended.notify_all();
    };
    try {
        // Detached: the thread holds the state it reports to, and the process never waits for it.
        std::thread([task = std::move(task), finish] {
            try {
                task();
            } catch (...) {
                // A task reports nothing; its end is all that is tracked.
            }
            finish();
        }).detach();
    } catch (...) {
        finish();
        throw;
    }
}

void DiskImageRemediationNotification::ResponseTasks::waitForAll() {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [&] { return state_->running == 0; });
}

std::size_t DiskImageRemediationNotification::ResponseTasks::started() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

DiskImageRemediationNotification::DiskImageRemediationNotification(common::RemediationUserNotificationSettings settings,
                                                                   std::optional<std::string> volumeName,
                                                                   Presenter presenter)
    : settings_(std::move(settings)), volumeName_(std::move(volumeName)), presenter_(std::move(presenter)) {
    if (!presenter_.notifier) presenter_.notifier = notifications::systemUserNotifier();
    if (!presenter_.openURL) presenter_.openURL = [](const std::string& url) { platform::workspace::openURL(url); };
    if (!presenter_.tasks) presenter_.tasks = ResponseTasks::shared();
}

std::optional<std::string> DiskImageRemediationNotification::moreInformationURL(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto url = fnd::URL::parse(*text);
    if (!url) return std::nullopt;
    const std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // "scheme://host...": an address without a host opens nothing.
    const std::string_view rest = std::string_view(*text).substr(scheme.size() + 1);
    if (rest.size() < 3 || rest.substr(0, 2) != "//" || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
        return std::nullopt;
    }
    return *text;
}

void DiskImageRemediationNotification::show() {
    const std::string name = volumeName_ ? *volumeName_ : std::string(kNoticeUnknownVolumeName);
    fnd::Value dictionary = fnd::Value::object();
    dictionary.set(std::string(notifications::kAlertHeaderKey),
                   fnd::Value(replacingNoticePlaceholder(settings_.header, name)));
    if (settings_.message) {
        dictionary.set(std::string(notifications::kAlertMessageKey),
                       fnd::Value(replacingNoticePlaceholder(*settings_.message, name)));
    }
    if (auto icon = noticeIconURL()) dictionary.set(std::string(notifications::kIconURLKey), fnd::Value(*icon));
    const auto url = moreInformationURL(settings_.moreInformationURLString);
    // Only the alternate button is named: the default button keeps the system's own title.
    if (url) dictionary.set(std::string(notifications::kAlternateButtonTitleKey), fnd::Value("More Information"));

    const notifications::AlertCreation created =
        presenter_.notifier->create(kTimeoutSeconds, notifications::kStopAlertLevel, dictionary);
    if (created.errorCode != 0 || !created.alert) throw Failure(created.errorCode);
    if (!url) return;

    // The thread owns the alert and the URL, and outlives this notice.
    presenter_.tasks->start(
        [notifier = presenter_.notifier, openURL = presenter_.openURL, alert = created.alert, url = *url] {
            const auto giveUp = std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(kTimeoutSeconds)) +
                                kNoticeResponseGrace;
            for (;;) {
                const auto response = notifier->receiveResponse(alert, kResponsePollSeconds);
                if (response) {
                    if ((*response & notifications::kResponseMask) == notifications::kAlternateResponse) {
                        try {
                            openURL(url);
                        } catch (...) {
                            // Nothing more can be done for a page that does not open.
                        }
                    }
                    return;
                }
                if (std::chrono::steady_clock::now() >= giveUp) return;
                std::this_thread::yield();
            }
        });
}

}  // namespace tarvelon::sysext
