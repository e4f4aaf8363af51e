#include "vlib/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/gostd/format.h"
#include "vlib/file/clean_path.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::file {

namespace {

Error failure(std::string_view format, std::string_view path, int errnum) {
    return gostd::Errorf(format, path, Error::fromErrno(errnum));
}

Result<void> writeWhole(const std::string& path, std::string_view bytes, int flags, mode_t permission) {
    log::Debugf("updating %s", path);
    auto opened = Open(path, flags, permission);
    if (!opened) return gostd::Unexpected(opened.error());
    if (!writeAll(opened->fd(), bytes)) return gostd::Unexpected(failure("unable to update %s: %w", path, errno));
    return {};
}

// Removes everything inside the folder open at `dir`, then nothing else. Entries are opened
// relative to their folder with O_NOFOLLOW, so a link is only ever unlinked, and a folder swapped
// for a link while we work is not entered.
int removeContents(int dir) {
    DIR* stream = ::fdopendir(dir);
    if (stream == nullptr) {
        const int error = errno;
        ::close(dir);
        return error;
    }
    int firstError = 0;
    // Names first, then removal: deleting while reading may skip entries.
    for (;;) {
        std::vector<std::string> names;
        errno = 0;
        while (dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            if (names.size() >= 1024) break;
        }
        if (errno != 0 && firstError == 0) firstError = errno;
        if (names.empty()) break;
        std::size_t removed = 0;
        for (const auto& name : names) {
            if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
                ++removed;
                continue;
            }
            if (errno != EISDIR && errno != EPERM) {
                if (firstError == 0) firstError = errno;
                continue;
            }
            const int child = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (child < 0) {
                if (errno != ENOENT && firstError == 0) firstError = errno;
                continue;
            }
            const int inner = removeContents(child);
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                ++removed;
            } else if (firstError == 0) {
                firstError = inner != 0 ? inner : errno;
            }
        }
        if (removed == 0) break;  // nothing could go: reading again would loop forever
        ::rewinddir(stream);
    }
    ::closedir(stream);
    return firstError;
}

}  // namespace

void OpenFile::close() {
    if (!file_.valid()) return;
    if (auto closed = Close(file_, path_); !closed) log::Warn(closed.error());
}

Result<OpenFile> Open(const std::string& path, int flags, mode_t permission) {
    log::Tracef("opening %s", path);
    foundation::FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, permission));
    if (!fd.valid()) return gostd::Unexpected(failure("unable to open %s: %w", path, errno));
    return OpenFile(std::move(fd), path);
}

Result<OpenFile> Create(const std::string& path) {
    log::Tracef("creating %s", path);
    foundation::FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return gostd::Unexpected(failure("unable to create %s: %w", path, errno));
    return OpenFile(std::move(fd), path);
}

Result<void> Close(foundation::FileDescriptor& file, std::string_view path) {
    log::Tracef("closing %s", path);
    // close(2) releases the descriptor even when it reports a failure: never close it twice.
    if (::close(file.release()) != 0) return gostd::Unexpected(failure("unable to close %s: %w", path, errno));
    return {};
}

Result<std::string> Read(const std::string& path, std::int64_t limit) {
    log::Tracef("reading %s", path);
    auto opened = Open(path, O_RDONLY, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    std::string bytes;
    if (limit <= 0) return bytes;
    struct stat st {};
    if (::fstat(opened->fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, limit)));
    }
    const auto max = static_cast<std::size_t>(limit);
    char buffer[64 * 1024];
    while (bytes.size() < max) {
        const ssize_t n = ::read(opened->fd(), buffer, std::min(sizeof buffer, max - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return gostd::Unexpected(
                gostd::Errorf("unable to read %s: %w", path, gostd::pathError("read", path, errno)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<void> Write(const std::string& path, std::string_view bytes, mode_t permission) {
    return writeWhole(path, bytes, O_WRONLY | O_CREAT | O_TRUNC, permission);
}

Result<void> Append(const std::string& path, std::string_view bytes, mode_t permission) {
    return writeWhole(path, bytes, O_WRONLY | O_CREAT | O_APPEND, permission);
}

Result<void> MkdirAll(const std::string& path, mode_t permission) {
    log::Tracef("mkdir %s", path);
    // Go's os.MkdirAll: an existing folder is success, anything else at the path is ENOTDIR;
    // parents first, and a folder that appears meanwhile is success too.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return gostd::Unexpected(failure("unable to mkdir %s: %w", path, ENOTDIR));
    }
    std::vector<std::string> missing;
    std::string current = path;
    while (!current.empty()) {
        while (current.size() > 1 && current.back() == '/') current.pop_back();
        if (::stat(current.c_str(), &st) == 0) break;
        missing.push_back(current);
        const auto slash = current.find_last_of('/');
        if (slash == std::string::npos) break;
        current.resize(slash);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), permission) == 0) continue;
        const int error = errno;
        if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return gostd::Unexpected(failure("unable to mkdir %s: %w", path, error));
    }
    return {};
}

Result<void> Remove(const std::string& path) {
    log::Debugf("deleting %s", path);
    if (::unlink(path.c_str()) == 0) return {};
    int error = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    // Both failed. rmdir of a file says ENOTDIR, so any other rmdir failure is the real one.
    if (errno != ENOTDIR) error = errno;
    if (error == ENOENT) return {};
    return gostd::Unexpected(failure("unable to delete %s: %w", path, error));
}

Result<void> RemoveAll(const std::string& path) {
    log::Debugf("deleting %s", path);
    if (path.empty()) return {};
    if (path == "." || path.ends_with("/.")) return gostd::Unexpected(failure("unable to delete %s: %w", path, EINVAL));
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    const int unlinkError = errno;
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (dir < 0) {
        if (errno == ENOENT) return {};
        // Not a folder after all: the unlink said why it could not go.
        const int error = errno == ENOTDIR || errno == ELOOP ? unlinkError : errno;
        return gostd::Unexpected(failure("unable to delete %s: %w", path, error));
    }
    const int inner = removeContents(dir);
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    return gostd::Unexpected(failure("unable to delete %s: %w", path, inner != 0 ? inner : errno));
}

Result<void> Rename(const std::string& oldPath, const std::string& newPath) {
    log::Debugf("renaming %s to %s", oldPath, newPath);
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
        return gostd::Unexpected(
            gostd::Errorf("unable to rename %s to %s: %w", oldPath, newPath, Error::fromErrno(errno)));
    }
    return {};
}

Result<void> Truncate(const std::string& path, std::int64_t size) {
    log::Debugf("truncating %s", path);
    for (;;) {
        if (::truncate(path.c_str(), size) == 0) return {};
        if (errno == EINTR) continue;
        if (errno == ENOENT) return {};
        return gostd::Unexpected(failure("unable to truncate %s: %w", path, errno));
    }
}

namespace {

FileInfo fileInfo(const struct statx& sx, std::string name) {
    FileInfo info;
    info.name = std::move(name);
    auto& st = info.status;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    st.st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    st.st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    if ((sx.stx_mask & STATX_BTIME) != 0) info.birthTime = timespec{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    return info;
}

}  // namespace

Result<FileInfo> Stat(const std::string& path) {
    log::Tracef("stat %s", path);
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return gostd::Unexpected(failure("unable to stat %s: %w", path, errno));
    }
    return fileInfo(sx, baseName(path));
}

Result<FileInfo> StatOpenFile(const OpenFile& file) {
    struct statx sx {};
    if (::statx(file.fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return gostd::Unexpected(gostd::pathError("stat", file.path(), errno));
    }
    return fileInfo(sx, baseName(file.path()));
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string joined;
    if (folder.empty()) {
        joined = name;
    } else if (name.empty()) {
        joined = folder;
    } else {
        joined.append(folder).append("/").append(name);
    }
    if (joined.empty()) return "";
    return cleanPath(joined);
}

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (rooted) continue;
        }
        parts.push_back(part);
    }
    std::string clean = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) clean += '/';
        clean.append(parts[i]);
    }
    return clean.empty() ? "." : clean;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace tarvelon::vlib::file
