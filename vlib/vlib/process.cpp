#include "vlib/vlib/process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "platform/gostd/format.h"
#include "vlib/file/file.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

namespace {

gostd::Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return file::joinPath(path, "");
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return gostd::Unexpected(gostd::pathError("getwd", ".", errno));
    return file::joinPath(cwd, path);
}

}  // namespace

gostd::Result<std::vector<std::int32_t>> GetPidsByExePath(const std::string& path, const std::string& procRoot) {
    auto wanted = absolutePath(path);
    if (!wanted) return gostd::Unexpected(wanted.error());
    struct CloseDir {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseDir> folder(::opendir(procRoot.c_str()));
    if (!folder) return gostd::Unexpected(gostd::pathError("open", procRoot, errno));
    std::vector<std::int32_t> pids;
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlink((procRoot + "/" + name + "/exe").c_str(), target, sizeof target - 1);
        if (length <= 0) continue;  // gone, or not ours to read
        auto executable = absolutePath(std::string(target, static_cast<std::size_t>(length)));
        if (executable && *executable == *wanted) pids.push_back(static_cast<std::int32_t>(std::stol(name)));
    }
    return pids;
}

gostd::Result<void> KillProcessByPid(std::int32_t pid) {
    if (pid <= 0) return gostd::Unexpected(gostd::Errorf("invalid process id %d", pid));
    if (::kill(pid, 0) != 0) return gostd::Unexpected(Error::fromErrno(errno));
    if (::kill(pid, SIGKILL) != 0) return gostd::Unexpected(Error::fromErrno(errno));
    return {};
}

}  // namespace tarvelon::vlib::vlib
