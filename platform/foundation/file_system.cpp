#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/uuid.h"

namespace tarvelon::platform::foundation {

namespace {

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    if (const auto outcome = writeFully(fd, bytes); !outcome) throw FileError(outcome.error, "write", path);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileError::FileError(int error, std::string operation, std::string path)
    : std::system_error(error, std::generic_category(), "Unable to " + operation + " " + path),
      path_(std::move(path)) {}

WriteOutcome writeFully(int fd, std::string_view bytes) {
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + outcome.written, bytes.size() - outcome.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            outcome.error = errno;
            break;
        }
        outcome.written += static_cast<std::size_t>(n);
    }
    return outcome;
}

std::string parentPath(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readFile(const std::string& path) {
    // O_NONBLOCK so that a FIFO planted where a file is meant cannot stall the reader; only
    // regular files (and folders, which fail with their read error) get past the fstat.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw FileError(errno, "open", path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw FileError(errno, "read", path);
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, "read", path);
    if (!S_ISREG(st.st_mode)) throw FileError(EINVAL, "read (not a regular file)", path);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, "read", path);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";

// The temporary of an atomic save of `name`: ".<name>.<UUID>.tmp".
bool isTemporaryOf(std::string_view entry, const std::string& name) {
    constexpr std::size_t kUUIDLength = 36;
    const std::size_t prefixLength = 1 + name.size() + 1;
    if (entry.size() != prefixLength + kUUIDLength + kTemporarySuffix.size()) return false;
    if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[prefixLength - 1] != '.') return false;
    if (!entry.ends_with(kTemporarySuffix)) return false;
    const std::string_view uuid = entry.substr(prefixLength, kUUIDLength);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Removes temporaries that earlier saves of `name` left when they were killed between creating
// and renaming them. A saver holds an exclusive lock on its temporary from creation to rename, so
// one that can be locked here has no live writer. Best effort: a temporary that cannot be
// removed is left for the next save.
void removeStaleTemporaries(const std::string& dir, const std::string& name) {
    std::vector<std::string> entries;
    try {
        entries = listDirectory(dir);
    } catch (const FileError&) {
        return;
    }
    for (const auto& entry : entries) {
        if (!isTemporaryOf(entry, name)) continue;
        const std::string path = dir + "/" + entry;
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a save in progress
        // Still the same file at that name (not renamed into place meanwhile): remove it.
        struct stat atPath {};
        if (::lstat(path.c_str(), &atPath) == 0 && atPath.st_dev == opened.st_dev && atPath.st_ino == opened.st_ino) {
            ::unlink(path.c_str());
        }
    }
}

// A new temporary for a save of `path`, locked exclusively for as long as it is open.
FileDescriptor createLockedTemporary(const std::string& dir, const std::string& name, std::string& temp) {
    for (;;) {
        temp = dir + "/." + name + "." + makeUUIDString() + std::string(kTemporarySuffix);
        FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) throw FileError(errno, "create", temp);
        if (::flock(fd.get(), LOCK_EX) != 0) {
            const int error = errno;
            ::unlink(temp.c_str());
            throw FileError(error, "lock", temp);
        }
        // Another save's clean-up may have taken the lock between the create and ours, and
        // removed the file as stale: start again with a new name then.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw FileError(errno, "stat", temp);
        if (st.st_nlink > 0) return fd;
    }
}

}  // namespace

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    writeFileAtomically(path, bytes, mode, AtomicWriteOptions{});
}

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         const AtomicWriteOptions& options) {
    AtomicReplacement(path).commit(bytes, mode, options);
}

AtomicReplacement::AtomicReplacement(std::string path) : path_(std::move(path)) {
    fd_ = createLockedTemporary(parentPath(path_), baseNameOf(path_), temporary_);
}

AtomicReplacement::~AtomicReplacement() {
    if (fd_.valid()) ::unlink(temporary_.c_str());
}

void AtomicReplacement::commit(std::string_view bytes, mode_t mode, const AtomicWriteOptions& options) {
    if (!fd_.valid()) throw FileError(EBADF, "write", temporary_);
    writeAll(fd_.get(), bytes, temporary_);
    if (::fchmod(fd_.get(), mode) != 0) throw FileError(errno, "chmod", temporary_);
    if (::fsync(fd_.get()) != 0) throw FileError(errno, "sync", temporary_);
    if (options.beforeReplacing) options.beforeReplacing();
    // Renamed while still open and locked, so that no clean-up takes it for a stale one.
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw FileError(errno, "rename", path_);
    fd_.reset();  // the content is synced: closing can lose nothing
    const std::string dir = parentPath(path_);
    if (options.removeStaleTemporaries) removeStaleTemporaries(dir, baseNameOf(path_));
    if (!options.syncFolder) return;
    // Make the rename itself durable; a failure here leaves a complete file either way.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
}

FileDescriptor createFile(const std::string& path, mode_t mode) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) throw FileError(errno, "create", path);
    return fd;
}

void writeFileDurably(const std::string& path, std::string_view bytes, mode_t mode) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw FileError(errno, "create", path);
    try {
        writeAll(fd.get(), bytes, path);
        if (::fsync(fd.get()) != 0) throw FileError(errno, "sync", path);
        if (::close(fd.release()) != 0) throw FileError(errno, "close", path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) throw FileError(errno, "create", path);
    writeAll(fd.get(), bytes, path);
    if (::close(fd.release()) != 0) throw FileError(errno, "close", path);
}

void createDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) throw FileError(ENOENT, "create directory", path);
    if (isDirectory(path)) return;
    const std::string parent = parentPath(path);
    if (parent != path && !isDirectory(parent)) createDirectories(parent, mode);
    if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && isDirectory(path))) {
        throw FileError(errno, "create directory", path);
    }
}

std::vector<std::string> listDirectory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) throw FileError(errno, "list", path);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw FileError(error, "list", path);
    std::sort(names.begin(), names.end());
    return names;
}

void removeItem(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw FileError(errno, "remove", path);
    if (S_ISDIR(st.st_mode)) {
        for (const auto& name : listDirectory(path)) removeItem(path + "/" + name);
        if (::rmdir(path.c_str()) != 0) throw FileError(errno, "remove", path);
    } else if (::unlink(path.c_str()) != 0) {
        throw FileError(errno, "remove", path);
    }
}

std::string resolvingSymlinks(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return path;
    return buffer;
}

}  // namespace tarvelon::platform::foundation
