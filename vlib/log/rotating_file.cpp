#include "vlib/log/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/gostd/format.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::vlib::log {

namespace {

namespace fs = platform::foundation;

constexpr std::string_view kCompressSuffix = ".gz";
// "2006-01-02T15-04-05.000": digits at every position but these.
constexpr std::string_view kTimestampPattern = "dddd-dd-ddTdd-dd-dd.ddd";

bool isTimestamp(std::string_view text) {
    if (text.size() != kTimestampPattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char want = kTimestampPattern[i];
        if (want == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != want) return false;
    }
    return true;
}

// Opens a log file for appending without following a symbolic link, and only when it is a
// regular file (never a FIFO or a device that a log path was swapped for).
gostd::Result<int> openForAppend(const std::string& path, int extraFlags) {
    fs::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags, 0600));
    if (fd.get() < 0) return gostd::Unexpected(gostd::pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return gostd::Unexpected(gostd::pathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return gostd::Unexpected(gostd::Errorf("open %s: not a regular file", path));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

// Compresses `source` into `destination` in gzip format; the source is removed only once the
// compressed copy is complete on disk.
bool compressFile(const std::string& source, const std::string& destination) {
    fs::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fs::FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return false;

    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> output(64 * 1024);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        const ssize_t n = ::read(in.get(), input.data(), input.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            ok = static_cast<bool>(fs::writeFully(
                out.get(),
                std::string_view(reinterpret_cast<const char*>(output.data()), output.size() - stream.avail_out)));
        } while (ok && stream.avail_out == 0);
    }
    deflateEnd(&stream);
    ok = ok && ::fsync(out.get()) == 0;
    ok = ::close(out.release()) == 0 && ok;
    if (!ok) {
        ::unlink(destination.c_str());
        return false;
    }
    ::unlink(source.c_str());
    return true;
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string filename, RotationSettings settings)
    : filename_(std::move(filename)), settings_(std::move(settings)) {
    const auto slash = filename_.rfind('/');
    directory_ = fs::parentPath(filename_);
    const std::string base = slash == std::string::npos ? filename_ : filename_.substr(slash + 1);
    const auto dot = base.rfind('.');
    extension_ = dot == std::string::npos ? "" : base.substr(dot);
    prefix_ = base.substr(0, base.size() - extension_.size()) + "-";
}

RotatingFileWriter::~RotatingFileWriter() {
    {
        std::lock_guard lock(mutex_);
        closeFile();
    }
    {
        std::lock_guard lock(maintenanceMutex_);
        stopping_ = true;
    }
    maintenanceWake_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
}

gostd::Result<std::size_t> RotatingFileWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (length > settings_.maxSize) {
        return gostd::Unexpected(
            gostd::Errorf("write length %d exceeds maximum file size %d", length, settings_.maxSize));
    }
    if (fd_ >= 0) {
        // Other processes (the service and a command-line verb, say) append to the same file and
        // rotate it too: follow the file that is at the path now, and count its real size, so that
        // no line goes into a backup that its rotator compresses and removes.
        struct stat atPath {};
        if (::lstat(filename_.c_str(), &atPath) != 0 || atPath.st_dev != device_ || atPath.st_ino != inode_) {
            closeFile();
        } else {
            size_ = atPath.st_size;
        }
    }
    if (fd_ < 0) {
        if (auto opened = openExistingOrNew(bytes.size()); !opened) return gostd::Unexpected(opened.error());
    }
    if (size_ + length > settings_.maxSize) {
        if (auto rotated = rotate(); !rotated) return gostd::Unexpected(rotated.error());
    }
    const auto outcome = fs::writeFully(fd_, bytes);
    size_ += static_cast<std::int64_t>(outcome.written);
    if (!outcome) return gostd::Unexpected(gostd::pathError("write", filename_, outcome.error));
    return outcome.written;
}

gostd::Result<void> RotatingFileWriter::Close() {
    std::lock_guard lock(mutex_);
    closeFile();
    return {};
}

void RotatingFileWriter::adopt(int fd) {
    fd_ = fd;
    struct stat opened {};
    if (::fstat(fd_, &opened) != 0) opened = {};
    size_ = opened.st_size;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
}

void RotatingFileWriter::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string RotatingFileWriter::backupName(std::int64_t unixMilliseconds) const {
    std::int64_t seconds = unixMilliseconds / 1000;
    std::int64_t millis = unixMilliseconds % 1000;
    if (millis < 0) millis += 1000, --seconds;
    const auto c = platform::gostd::civilTime(seconds);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04lld-%02d-%02dT%02d-%02d-%02d.%03lld", static_cast<long long>(c.year),
                  c.month, c.day, c.hour, c.minute, c.second, static_cast<long long>(millis));
    return directory_ + "/" + prefix_ + stamp + extension_;
}

gostd::Result<void> RotatingFileWriter::openExistingOrNew(std::size_t writeLength) {
    requestMaintenance();
    struct stat st {};
    if (::lstat(filename_.c_str(), &st) != 0) {
        if (errno == ENOENT) return openNew();
        return gostd::Unexpected(gostd::wrap(gostd::pathError("stat", filename_, errno), "unable to open log file"));
    }
    if (!S_ISREG(st.st_mode)) {
        return gostd::Unexpected(gostd::Errorf("unable to open log file: %s is not a regular file", filename_));
    }
    if (st.st_size + static_cast<std::int64_t>(writeLength) > settings_.maxSize) return rotate();
    auto fd = openForAppend(filename_, 0);
    if (!fd) return gostd::Unexpected(gostd::wrap(fd.error(), "unable to open log file"));
    adopt(*fd);
    return {};
}

gostd::Result<void> RotatingFileWriter::openNew() {
    try {
        fs::createDirectories(directory_, 0755);
    } catch (const fs::FileError& error) {
        return gostd::Unexpected(gostd::wrap(gostd::pathError("mkdir", directory_, error.errorNumber()),
                                             "unable to make directories for new log file"));
    }
    struct stat st {};
    if (::lstat(filename_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return gostd::Unexpected(gostd::Errorf("unable to open log file: %s is not a regular file", filename_));
        }
        const platform::gostd::Time now =
            settings_.clock ? platform::gostd::Time::fromDate(settings_.clock()) : platform::gostd::Time::now();
        const std::string backup = backupName(now.unixSeconds * 1000 + now.nanoseconds / 1'000'000);
        if (::rename(filename_.c_str(), backup.c_str()) != 0) {
            return gostd::Unexpected(
                gostd::wrap(gostd::pathError("rename", filename_, errno), "unable to rotate log file"));
        }
    }
    auto fd = openForAppend(filename_, O_CREAT);
    if (!fd) return gostd::Unexpected(gostd::wrap(fd.error(), "unable to open new log file"));
    adopt(*fd);
    return {};
}

gostd::Result<void> RotatingFileWriter::rotate() {
    closeFile();
    auto opened = openNew();
    requestMaintenance();
    return opened;
}

void RotatingFileWriter::requestMaintenance() {
    {
        std::lock_guard lock(maintenanceMutex_);
        maintenancePending_ = true;
        if (!maintenance_.joinable()) maintenance_ = std::thread([this] { maintenanceLoop(); });
    }
    maintenanceWake_.notify_one();
}

void RotatingFileWriter::maintenanceLoop() {
    std::unique_lock lock(maintenanceMutex_);
    for (;;) {
        maintenanceWake_.wait(lock, [this] { return maintenancePending_ || stopping_; });
        if (!maintenancePending_) return;  // stopping with nothing left to do
        maintenancePending_ = false;
        lock.unlock();
        removeAndCompressBackups();
        lock.lock();
    }
}

void RotatingFileWriter::removeAndCompressBackups() {
    std::vector<std::string> names;
    try {
        names = fs::listDirectory(directory_);
    } catch (const fs::FileError&) {
        return;
    }
    struct Backup {
        std::string name;
        std::string stamp;
    };
    std::vector<Backup> backups;
    for (const auto& name : names) {
        if (!name.starts_with(prefix_)) continue;
        std::string_view rest = std::string_view(name).substr(prefix_.size());
        if (rest.ends_with(kCompressSuffix)) rest.remove_suffix(kCompressSuffix.size());
        if (!rest.ends_with(extension_)) continue;
        rest.remove_suffix(extension_.size());
        if (!isTimestamp(rest)) continue;
        struct stat st {};
        const std::string path = directory_ + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        backups.push_back({name, std::string(rest)});
    }
    // Newest first; the fixed-width timestamps sort as text.
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.name < b.name;
    });

    // A backup and its compressed copy count once.
    std::vector<std::string> keptStamps;
    std::vector<Backup> kept;
    for (const auto& backup : backups) {
        const bool known = std::find(keptStamps.begin(), keptStamps.end(), backup.stamp) != keptStamps.end();
        if (!known) keptStamps.push_back(backup.stamp);
        if (settings_.maxBackups > 0 && static_cast<int>(keptStamps.size()) > settings_.maxBackups) {
            ::unlink((directory_ + "/" + backup.name).c_str());
        } else {
            kept.push_back(backup);
        }
    }
    if (!settings_.compress) return;
    for (const auto& backup : kept) {
        if (backup.name.ends_with(kCompressSuffix)) continue;
        const std::string path = directory_ + "/" + backup.name;
        compressFile(path, path + std::string(kCompressSuffix));
    }
}

}  // namespace tarvelon::vlib::log
