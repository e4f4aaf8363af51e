#include "agent/macos/crashdump/crashdump.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/foundation/base64.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/error.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/file/io.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::crashdump {
namespace {

namespace gostd = platform::gostd;
using gostd::Error;
using SystemTime = std::chrono::system_clock::time_point;

constexpr const char* kCategory = "sysex crash";
constexpr const char* kComponent = "sysex";

// The folder's entry names in name order. A missing folder lists as empty.
gostd::Result<std::vector<std::string>> crashdumpListNames(const std::string& directory) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(directory.c_str()), ::closedir);
    if (!folder) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return gostd::Unexpected(gostd::pathError("open", directory, errno));
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(folder.get());
        if (entry == nullptr) {
            if (errno != 0) return gostd::Unexpected(gostd::pathError("readdirent", directory, errno));
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

SystemTime crashdumpTimeOf(const timespec& when) {
    return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(when.tv_sec) + std::chrono::nanoseconds(when.tv_nsec)));
}

// The report's first `kReportLimit` bytes. Opened read-only, never through a final symbolic link,
// and only as a regular file: a FIFO planted under a report's name must not block the watcher.
gostd::Result<std::string> crashdumpRead(const std::string& path) {
    auto opened = vlib::file::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    auto status = vlib::file::StatOpenFile(*opened);
    if (!status) return gostd::Unexpected(gostd::Errorf("unable to open %s: %w", path, status.error()));
    if (!status->isRegular()) return gostd::Unexpected(Error("unable to open " + path + ": not a regular file"));
    vlib::file::DescriptorReader reader(opened->fd(), path);
    std::string content;
    std::vector<char> buffer(1 << 20);
    while (content.size() < kReportLimit) {
        const std::size_t want = std::min(buffer.size(), kReportLimit - content.size());
        auto got = reader.Read(buffer.data(), want);
        if (!got) return gostd::Unexpected(gostd::Errorf("unable to read %s: %w", path, got.error()));
        if (*got == 0) break;
        content.append(buffer.data(), *got);
    }
    return content;
}

}  // namespace

matcher::matcher(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

bool matcher::matches(std::string_view name) const {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ips") return false;
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& prefix) { return name.substr(0, prefix.size()) == prefix; });
}

const matcher& defaultMatcher() {
    static const matcher* const shared = new matcher({"com.tarvelon.sysext-", "Velmora-", "Tarvelon-"});
    return *shared;
}

std::string diagnosticReportsDirectory() { return platform::foundation::rootedPath("/Library/Logs/DiagnosticReports"); }

void sendToBugsnag(vlib::bugsnag::Reporter& reporter, const std::string& path, const std::string& text) {
    reporter.Error(kCategory, kComponent, gostd::Errorf("found %s", path),
                   {vlib::bugsnag::WithExtra({{"data", text}})});
}

void sendToBugsnag(const std::string& path, const std::string& text) {
    sendToBugsnag(vlib::bugsnag::Default(), path, text);
}

Watcher::Watcher(Collaborators collaborators)
    : collaborators_(std::move(collaborators)),
      directory_(collaborators_.directory.empty() ? diagnosticReportsDirectory() : collaborators_.directory),
      lastCheck_(collaborators_.now ? collaborators_.now() : std::chrono::system_clock::now()) {}

Watcher::~Watcher() {
    if (ticker_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            ticker_.request_stop();
        }
        wake_.notify_all();
        ticker_.join();
    }
}

std::chrono::system_clock::time_point Watcher::lastCheck() const {
    std::lock_guard lock(mutex_);
    return lastCheck_;
}

void Watcher::start() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    vlib::log::Info("starting crashdump watcher");
    ticker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Watcher::run(std::stop_token stop) {
    surveyloop::WaitClock& clock = collaborators_.clock ? *collaborators_.clock : surveyloop::systemWaitClock();
    std::unique_lock lock(mutex_);
    auto next = clock.now() + kScanInterval;
    while (!stop.stop_requested()) {
        if (clock.now() < next) {
            clock.waitUntil(wake_, lock, next);
            continue;
        }
        const SystemTime tick = collaborators_.now ? collaborators_.now() : std::chrono::system_clock::now();
        lock.unlock();
        scan(tick);
        lock.lock();
        // As a ticker does, ticks missed while a scan ran are dropped, not caught up.
        next += kScanInterval;
        if (next <= clock.now()) next = clock.now() + kScanInterval;
    }
}

bool Watcher::isNew(const std::string& path, SystemTime lastCheck) const {
    auto status = vlib::file::Stat(path);
    if (!status) {
        if (!status.error().is(gostd::ErrorKind::notExist)) vlib::log::Warn(status.error());
        return false;
    }
    // Where the file system keeps no birth time, the status-change time stands in.
    const timespec created = status->birthTime ? *status->birthTime : status->status.st_ctim;
    return crashdumpTimeOf(created) > lastCheck;
}

void Watcher::reportFailure(const Error& error) {
    vlib::bugsnag::Reporter& reporter = collaborators_.reporter ? *collaborators_.reporter : vlib::bugsnag::Default();
    reporter.Error(kCategory, kComponent, error);
}

void Watcher::scan(SystemTime tick) {
    std::lock_guard serial(scanMutex_);
    vlib::log::Tracef("listing %s", directory_);
    auto names = crashdumpListNames(directory_);
    if (!names) {
        vlib::log::Warnf("unable to list %s: %v", directory_, names.error());
        return;
    }
    const SystemTime since = lastCheck();
    std::map<std::string, std::string> found;
    for (const auto& name : *names) {
        if (!defaultMatcher().matches(name)) continue;
        const std::string path = vlib::file::joinPath(directory_, name);
        if (!isNew(path, since)) continue;
        auto content = crashdumpRead(path);
        if (!content) {
            reportFailure(content.error());
            continue;
        }
        found[path] = platform::foundation::base64Encode(*content);
    }
    {
        std::lock_guard lock(mutex_);
        lastCheck_ = tick;
    }
    for (const auto& [path, text] : found) {
        if (collaborators_.report) {
            collaborators_.report(path, text);
        } else if (collaborators_.reporter) {
            sendToBugsnag(*collaborators_.reporter, path, text);
        } else {
            sendToBugsnag(path, text);
        }
    }
}

void StartWatcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: it runs until the process ends, and static destructors must not stop a
        // thread that may be inside a scan.
        auto* watcher = new Watcher();
        watcher->start();
    });
}

}  // namespace tarvelon::agent::crashdump
