#include "vlib/process/process.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/gostd/error.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::process {
namespace {

namespace gostd = platform::gostd;

// The kernel keeps at most 15 characters of a command name.
constexpr std::size_t kShortNameLimit = 15;

bool equalFold(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string> processName(const std::string& directory) {
    std::ifstream comm(directory + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return std::nullopt;
    if (name.size() < kShortNameLimit) return name;
    // The short name may be cut: the executable's own name is the whole one.
    char target[4096];
    const ssize_t length = ::readlink((directory + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return std::nullopt;
    std::string path(target, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::int32_t> Find(const std::string& name, const std::string& procRoot) {
    log::Trace("enumerating list of current processes");
    std::vector<std::int32_t> ids;
    DIR* proc = ::opendir(procRoot.c_str());
    if (proc == nullptr) {
        log::Warnf("unable to enumerate list of current processes: %v", gostd::pathError("open", procRoot, errno));
        return ids;
    }
    log::Tracef("finding %s processes", name);
    while (dirent* entry = ::readdir(proc)) {
        const char* text = entry->d_name;
        if (*text < '1' || *text > '9') continue;
        char* end = nullptr;
        const long pid = std::strtol(text, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
        const auto found = processName(procRoot + "/" + text);
        if (found && equalFold(*found, name)) ids.push_back(static_cast<std::int32_t>(pid));
    }
    ::closedir(proc);
    return ids;
}

bool Exists(const std::string& name, const std::string& procRoot) {
    log::Tracef("checking whether %s process exists", name);
    return !Find(name, procRoot).empty();
}

}  // namespace tarvelon::vlib::process
