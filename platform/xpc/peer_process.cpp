#include "platform/xpc/peer_process.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

namespace tarvelon::platform::xpc {

namespace {

// Recent peers by pid. A server sees the same few callers again and again (and a client the same
// server), so their folders stay open rather than being opened for every connection.
struct RecentPeers {
    std::mutex mutex;  // guards processes
    std::unordered_map<pid_t, std::shared_ptr<const PeerProcess>> processes;
};

constexpr std::size_t kMaximumRecentPeers = 64;

RecentPeers& recentPeers() {
    // Never destroyed: servers' threads may still look peers up while the process exits.
    static auto* peers = new RecentPeers;
    return *peers;
}

bool sameTimes(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

std::optional<PeerProcess::Sighting> PeerProcess::of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto& recent = recentPeers();
    std::shared_ptr<const PeerProcess> known;
    {
        std::lock_guard lock(recent.mutex);
        if (const auto it = recent.processes.find(pid); it != recent.processes.end()) known = it->second;
    }
    if (known) {
        // Still running, it is the process that holds this pid: no other can until it has ended.
        if (auto executable = known->executable()) return Sighting{known, std::move(executable)};
        std::lock_guard lock(recent.mutex);
        if (const auto it = recent.processes.find(pid); it != recent.processes.end() && it->second == known) {
            recent.processes.erase(it);
        }
    }
    foundation::FileDescriptor folder(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    auto process = std::make_shared<const PeerProcess>(pid, std::move(folder));
    auto executable = process->executable();
    if (!executable) return std::nullopt;
    {
        std::lock_guard lock(recent.mutex);
        if (recent.processes.size() >= kMaximumRecentPeers) recent.processes.erase(recent.processes.begin());
        recent.processes[pid] = process;
    }
    return Sighting{std::move(process), std::move(executable)};
}

std::shared_ptr<const security::RunningExecutable> PeerProcess::executable() const {
    struct stat file;
    if (::fstatat(folder_.get(), "exe", &file, 0) != 0) return nullptr;
    {
        std::lock_guard lock(mutex_);
        if (last_ && last_->isFile(file) && sameTimes(last_->modified, file.st_mtim) &&
            sameTimes(last_->changed, file.st_ctim)) {
            return last_;
        }
    }
    auto read = security::RunningExecutable::read(folder_.get());
    if (!read) return nullptr;
    auto executable = std::make_shared<const security::RunningExecutable>(std::move(*read));
    std::lock_guard lock(mutex_);
    last_ = executable;
    return executable;
}

bool PeerProcess::runs(const security::RunningExecutable& executable) const {
    struct stat file;
    return ::fstatat(folder_.get(), "exe", &file, 0) == 0 && executable.isFile(file);
}

}  // namespace tarvelon::platform::xpc
