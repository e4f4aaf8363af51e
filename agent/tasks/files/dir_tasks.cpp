#include "agent/tasks/files/dir_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "agent/tasks/files/file_info.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

constexpr std::uint32_t kDefaultNodeLimit = 10000;
constexpr std::int64_t kMaxAttributes = 10;

template <class P>
Result<void> decodeParams(const TaskT& task, P& params) {
    log::Trace("parsing task parameters");
    if (auto decoded = json::Unmarshal(task.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task.Params.bytes));
    }
    return {};
}

// The status of a path, links followed or not, with the birth time where the file system has one.
Result<vlib::file::FileInfo> statPath(int dirfd, const std::string& path, bool followLinks, const std::string& shown) {
    struct statx sx {};
    const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(dirfd, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return gostd::Unexpected(gostd::pathError(followLinks ? "stat" : "lstat", shown, errno));
    }
    vlib::file::FileInfo info;
    info.name = vlib::file::baseName(shown);
    info.status.st_mode = sx.stx_mode;
    info.status.st_size = static_cast<off_t>(sx.stx_size);
    info.status.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    info.status.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    info.status.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if ((sx.stx_mask & STATX_BTIME) != 0) info.birthTime = timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return info;
}

// "2006-01-02 15:04:05" in the local zone (listings format three per entry: kept cheap).
std::string formatListTime(const gostd::Time& time) {
    const gostd::CivilTime c = gostd::civilTime(time.unixSeconds, time.offsetSeconds());
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d",
                                     static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    return std::string(text, static_cast<std::size_t>(std::max(length, 0)));
}

void fillFromInfo(DirEntryT& entry, const vlib::file::FileInfo& info) {
    const auto [created, accessed] = getSysTimes(&info);
    entry.Size = info.size();
    entry.CreationTime = formatListTime(created);
    entry.ModTime = formatListTime(info.modTime());
    entry.LastAccessTime = formatListTime(accessed);
    entry.IsDir = info.isDir();
}

bool before(const gostd::Time& a, const gostd::Time& b) {
    return a.unixSeconds < b.unixSeconds || (a.unixSeconds == b.unixSeconds && a.nanoseconds < b.nanoseconds);
}

std::string joinRelative(const std::string& relative, std::string_view name) {
    return relative.empty() ? std::string(name) : vlib::file::joinPath(relative, name);
}

}  // namespace

std::pair<gostd::Time, gostd::Time> getSysTimes(const vlib::file::FileInfo* info) {
    if (info == nullptr) return {gostd::Time{}, gostd::Time{}};
    const timespec birth = info->birthTime.value_or(info->status.st_ctim);
    return {gostd::Time::fromUnix(birth.tv_sec, birth.tv_nsec),
            gostd::Time::fromUnix(info->status.st_atim.tv_sec, info->status.st_atim.tv_nsec)};
}

std::string DirListParamsT::goFormat(bool withFieldNames) const {
    if (withFieldNames) {
        return gostd::Sprintf("{Directory:%s Depth:%d NodeLimit:%d StartTime:%s EndTime:%s}", Directory, Depth,
                              NodeLimit, StartTime, EndTime);
    }
    return gostd::Sprintf("{%s %d %d %s %s}", Directory, Depth, NodeLimit, StartTime, EndTime);
}

const Error& ErrNodeLimitReached() {
    static const Error error("node limit reached");
    return error;
}

DirEntryT newSymLinkEntry(const std::string& relative, const std::string& root) {
    const std::string path = vlib::file::joinPath(root, relative);
    DirEntryT entry;
    entry.Name = relative;
    entry.IsSymLink = true;
    log::Tracef("resolve %s", path);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        const Error resolveError = gostd::pathError("lstat", path, errno);
        auto info = statPath(AT_FDCWD, path, true, path);
        if (!info) {
            entry.Error = info.error().text();
            return entry;
        }
        fillFromInfo(entry, *info);
        entry.Error = gostd::Sprintf("unable to resolve %s: %v", path, resolveError);
        return entry;
    }
    const std::string target = resolved.get();
    auto info = statPath(AT_FDCWD, target, true, target);
    if (!info) {
        entry.Error = info.error().text();
        return entry;
    }
    fillFromInfo(entry, *info);
    entry.SymLinkTarget = target;
    return entry;
}

DirListing dirListInternal(const std::string& relative, const std::string& root, std::int64_t depth,
                           std::uint32_t limit, const std::optional<gostd::Time>& start,
                           const std::optional<gostd::Time>& end) {
    DirListing out;
    const std::string path = relative.empty() ? root : vlib::file::joinPath(root, relative);
    log::Tracef("listing %s", path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.err = gostd::Errorf("unable to open %s: %w", path, gostd::pathError("open", path, errno));
        return out;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
    if (!dir) {
        const int saved = errno;
        ::close(fd);
        out.err = gostd::Errorf("unable to open %s: %w", path, gostd::pathError("open", path, saved));
        return out;
    }
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir.get());
        if (item == nullptr) {
            if (errno != 0) {
                return DirListing{
                    {}, gostd::Errorf("unable to list %s: %w", path, gostd::pathError("readdirent", path, errno))};
            }
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        auto info = statPath(::dirfd(dir.get()), std::string(name), false, vlib::file::joinPath(path, name));
        if (!info) return DirListing{{}, info.error()};
        if (out.entries.size() >= limit) {
            out.err = ErrNodeLimitReached();
            return out;
        }
        const auto modified = info->modTime();
        const bool inBounds = !(start && before(modified, *start)) && !(end && before(*end, modified));
        const bool isDir = info->isDir();
        const bool isLink = S_ISLNK(info->mode());
        if (!((isDir && depth != 0) || inBounds)) continue;
        const std::string child = joinRelative(relative, name);
        if (isLink) {
            out.entries.push_back(newSymLinkEntry(child, root));
        } else if (isDir && depth != 0) {
            auto below = dirListInternal(child, root, depth - 1, limit - static_cast<std::uint32_t>(out.entries.size()),
                                         start, end);
            if (below.err && below.err->is(ErrNodeLimitReached())) {
                out.entries.insert(out.entries.end(), std::make_move_iterator(below.entries.begin()),
                                   std::make_move_iterator(below.entries.end()));
                out.err = below.err;
                return out;
            }
            if (below.err) return DirListing{{}, below.err};
            out.entries.insert(out.entries.end(), std::make_move_iterator(below.entries.begin()),
                               std::make_move_iterator(below.entries.end()));
        } else {
            DirEntryT entry;
            entry.Name = child;
            fillFromInfo(entry, *info);
            out.entries.push_back(std::move(entry));
        }
    }
    return out;
}

Result<void> DirListResultT::dirList(const json::RawMessage& raw) {
    log::Trace("parsing task parameters");
    DirListParamsT params;
    if (auto decoded = json::Unmarshal(raw.bytes, params); !decoded) {
        return gostd::Unexpected(gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), raw.bytes));
    }
    if (params.Directory.empty()) return gostd::Unexpected(gostd::Errorf("invalid dirlist parameters: %+v", params));
    const std::string directory = vlib::vlib::Chomp(params.Directory);
    auto absolute = CanonicalPath(directory);
    Directory = absolute ? *absolute : directory;

    std::optional<gostd::Time> start;
    std::optional<gostd::Time> end;
    if (!params.StartTime.empty()) {
        gostd::Time parsed;
        if (auto failed = json::detail::parseTime(params.StartTime, parsed)) {
            return gostd::Unexpected(gostd::Errorf("unable to parse start_time %q: %w", params.StartTime, *failed));
        }
        start = parsed;
    }
    if (!params.EndTime.empty()) {
        gostd::Time parsed;
        if (auto failed = json::detail::parseTime(params.EndTime, parsed)) {
            return gostd::Unexpected(gostd::Errorf("unable to parse end_time %q: %w", params.EndTime, *failed));
        }
        end = parsed;
    }
    const std::uint32_t limit = params.NodeLimit == 0 ? kDefaultNodeLimit : params.NodeLimit;
    auto listing = dirListInternal("", directory, params.Depth, limit, start, end);
    if (listing.err) return gostd::Unexpected(*listing.err);
    Files = std::move(listing.entries);
    FileCount = static_cast<std::int64_t>(Files.size());
    Depth = params.Depth;
    return {};
}

Result<void> dirListTask::Process(RunningConfigT&) {
    DirListResultT result;
    if (auto listed = result.dirList(task_.Params); !listed) return listed;
    return task_.SetResults(result);
}

Result<void> renameFileTask::Process(RunningConfigT&) {
    renameFileTaskParams params;
    if (auto decoded = decodeParams(task_, params); !decoded) return decoded;
    log::Trace("validating task parameters");
    if (params.Source.empty()) {
        return gostd::Unexpected(Error("unable to validate task parameters: missing source path"));
    }
    if (params.Destination.empty()) {
        return gostd::Unexpected(Error("unable to validate task parameters: missing destination path"));
    }
    return vlib::file::Rename(params.Source, params.Destination);
}

Result<void> getExtendedAttributesTask::Process(RunningConfigT&) {
    GetExtendedAttributesParams params;
    if (auto decoded = decodeParams(task_, params); !decoded) return decoded;
    if (params.File.empty()) return gostd::Unexpected(Error("file path is required"));
    const std::int64_t maximum =
        params.MaxAttributes < 1 || params.MaxAttributes > kMaxAttributes ? kMaxAttributes : params.MaxAttributes;

    // The list can grow between the size query and the read: ask again while it does.
    std::string names;
    for (;;) {
        const ssize_t size = ::listxattr(params.File.c_str(), nullptr, 0);
        if (size < 0) return gostd::Unexpected(gostd::pathError("listxattr", params.File, errno));
        names.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = size == 0 ? 0 : ::listxattr(params.File.c_str(), names.data(), names.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return gostd::Unexpected(gostd::pathError("listxattr", params.File, errno));
        names.resize(static_cast<std::size_t>(got));
        break;
    }
    std::vector<std::string> listed;
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t stop = names.find('\0', at);
        const std::size_t until = stop == std::string::npos ? names.size() : stop;
        listed.push_back(names.substr(at, until - at));
        at = until + 1;
    }
    json::Value attributes = json::Value::object();
    std::int64_t kept = 0;
    for (const auto& name : listed) {
        if (name.empty()) continue;
        std::string value;
        std::optional<Error> failure;
        for (;;) {
            const ssize_t size = ::getxattr(params.File.c_str(), name.c_str(), nullptr, 0);
            if (size < 0) {
                failure = gostd::pathError("getxattr", params.File, errno);
                break;
            }
            value.assign(static_cast<std::size_t>(size), '\0');
            const ssize_t got =
                size == 0 ? 0 : ::getxattr(params.File.c_str(), name.c_str(), value.data(), value.size());
            if (got < 0 && errno == ERANGE) continue;
            if (got < 0) {
                failure = gostd::pathError("getxattr", params.File, errno);
                break;
            }
            value.resize(static_cast<std::size_t>(got));
            break;
        }
        attributes[name] = failure ? gostd::Sprintf("[error getting attribute: %s]", failure->text()) : value;
        if (++kept >= maximum) break;
    }
    json::Value result = json::Value::object();
    result["attributes"] = std::move(attributes);
    result["attribute_count"] = static_cast<std::int64_t>(listed.size());
    task_.Results = std::move(result);
    return {};
}

void addDirTasks(TaskFactories& factories) {
    auto dirList = [](TaskT task) { return std::make_shared<dirListTask>(std::move(task)); };
    factories.common["dirlist"] = dirList;
    factories.common["dir_list"] = dirList;
    auto rename = [](TaskT task) { return std::make_shared<renameFileTask>(std::move(task)); };
    factories.common["renamefile"] = rename;
    factories.common["rename_file"] = rename;
    factories.platform["get_extended_attributes"] = [](TaskT task) {
        return std::make_shared<getExtendedAttributesTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
