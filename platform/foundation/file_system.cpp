#include "platform/foundation/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

void writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
    const std::string dir = parentPath(path);
    const std::string temp = dir + "/." + baseNameOf(path) + "." + makeUUIDString() + ".tmp";
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw FileError(errno, "create", temp);
    try {
        writeAll(fd.get(), bytes, temp);
        if (::fchmod(fd.get(), mode) != 0) throw FileError(errno, "chmod", temp);
        if (::fsync(fd.get()) != 0) throw FileError(errno, "sync", temp);
        if (::close(fd.release()) != 0) throw FileError(errno, "close", temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) throw FileError(errno, "rename", path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() >= 0) ::fsync(dirFd.get());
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
