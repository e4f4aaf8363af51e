#include "platform/notifications/user_notifier.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::notifications {

namespace fnd = foundation;

namespace {

std::atomic<std::uint64_t> nextNotifierAlertID{1};

bool notifierAlertExpired(const Alert& alert, fnd::Date now) {
    return alert.timeoutSeconds > 0 && now.timeIntervalSince(alert.createdAt) >= alert.timeoutSeconds;
}

}  // namespace

RecordingUserNotifier::RecordingUserNotifier(fnd::Clock clock) : clock_(std::move(clock)) {}

std::string RecordingUserNotifier::alertsPath() {
    return fnd::rootedPath("/var/log/tarvelon/user-notifications.jsonl");
}

AlertCreation RecordingUserNotifier::create(double timeoutSeconds, std::uint64_t flags, const fnd::Value& dictionary) {
    const fnd::Value* header =
        dictionary.kind() == fnd::Value::Kind::object ? dictionary.find(kAlertHeaderKey) : nullptr;
    if (header == nullptr || header->kind() != fnd::Value::Kind::string) return {nullptr, EINVAL};

    auto alert = std::make_shared<Alert>();
    alert->id = nextNotifierAlertID.fetch_add(1);
    alert->timeoutSeconds = timeoutSeconds;
    alert->createdAt = clock_();

    fnd::Value line = fnd::Value::object();
    line.set("id", fnd::Value(alert->id));
    line.set("timeout", fnd::Value(timeoutSeconds));
    line.set("flags", fnd::Value(flags));
    line.set("alert", dictionary);
    std::string text;
    try {
        text = fnd::writeJSON(line) + "\n";
        fnd::createDirectories(fnd::parentPath(alertsPath()));
    } catch (const std::system_error& error) {
        return {nullptr, error.code().value() != 0 ? error.code().value() : EIO};
    } catch (const std::exception&) {
        return {nullptr, EINVAL};
    }
    const std::string path = alertsPath();
    fnd::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return {nullptr, errno != 0 ? errno : EIO};
    // One write per line, so that the lines of several processes never interleave.
    const fnd::WriteOutcome written = fnd::writeFully(file.get(), text);
    if (written.error != 0) return {nullptr, written.error};
    return {std::move(alert), 0};
}

std::optional<std::uint64_t> RecordingUserNotifier::receiveResponse(const AlertHandle& alert, double waitSeconds) {
    if (!alert) return kCancelResponse;
    if (notifierAlertExpired(*alert, clock_())) return kCancelResponse;
    if (waitSeconds > 0) {
        // Nothing can arrive but the timeout: wait the shorter of the two.
        double remaining = waitSeconds;
        if (alert->timeoutSeconds > 0) {
            remaining = std::min(remaining, alert->timeoutSeconds - clock_().timeIntervalSince(alert->createdAt));
        }
        if (remaining > 0) std::this_thread::sleep_for(std::chrono::duration<double>(remaining));
        if (notifierAlertExpired(*alert, clock_())) return kCancelResponse;
    }
    return std::nullopt;
}

std::shared_ptr<UserNotifier> systemUserNotifier() {
    static const std::shared_ptr<UserNotifier> notifier = std::make_shared<RecordingUserNotifier>();
    return notifier;
}

}  // namespace tarvelon::platform::notifications
