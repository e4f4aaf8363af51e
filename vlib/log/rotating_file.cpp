#include "vlib/log/rotating_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/gostd/format.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::vlib::log {

namespace {

namespace fnd = platform::foundation;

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
    fnd::FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags, 0600));
    if (fd.get() < 0) return gostd::Unexpected(gostd::pathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return gostd::Unexpected(gostd::pathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return gostd::Unexpected(gostd::Errorf("open %s: not a regular file", path));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

// flock with EINTR retried.
bool lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void syncDirectory(const std::string& directory) {
    fnd::FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

// Renames without ever replacing what is at `to`: false with EEXIST when something is there.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check first (a narrow window, but never a wide one).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool deflateInto(int in, int out) {
    z_stream stream{};
    // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::vector<unsigned char> input(64 * 1024);
    std::vector<unsigned char> output(64 * 1024);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        const ssize_t n = ::read(in, input.data(), input.size());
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
            ok = static_cast<bool>(fnd::writeFully(
                out, std::string_view(reinterpret_cast<const char*>(output.data()), output.size() - stream.avail_out)));
        } while (ok && stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return ok;
}

// The whole content of an open file, read from its start.
std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// The uncompressed content of a gzip file.
std::optional<std::string> gunzipFile(const std::string& path) {
    fnd::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    gzFile file = gzdopen(fd.release(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string text;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    const bool ok = n == 0;
    gzclose(file);
    if (!ok) return std::nullopt;
    return text;
}

// Milliseconds since 1970 of a backup name's "2006-01-02T15-04-05.000".
std::int64_t timestampMilliseconds(std::string_view stamp) {
    const auto number = [&](std::size_t at, std::size_t length) {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (stamp[i] - '0');
        return value;
    };
    // Days from civil date (H. Hinnant's algorithm), the inverse of the one behind the names.
    std::int64_t year = number(0, 4);
    const std::int64_t month = number(5, 2);
    const std::int64_t day = number(8, 2);
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::int64_t days = era * 146097 + doe - 719468;
    const std::int64_t seconds = days * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
    return seconds * 1000 + number(20, 3);
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(std::string filename, RotationSettings settings)
    : filename_(std::move(filename)), settings_(std::move(settings)) {
    const auto slash = filename_.rfind('/');
    directory_ = fnd::parentPath(filename_);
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
    // Other processes (the service and a command-line verb, say) append to the same file and
    // rotate it too. Under the file's shared lock, check that the open file is still the one at
    // the path and count its real size: a line then never goes into a backup that is already
    // being compressed, and a compression waits for a line still going in.
    constexpr int kAttempts = 100;
    for (int attempt = 1;; ++attempt) {
        if (!file_.valid()) {
            if (auto opened = openExistingOrNew(bytes.size()); !opened) return gostd::Unexpected(opened.error());
        }
        if (!lockFile(file_.get(), LOCK_SH)) return gostd::Unexpected(gostd::pathError("lock", filename_, errno));
        struct stat atPath {};
        const bool current =
            ::lstat(filename_.c_str(), &atPath) == 0 && atPath.st_dev == device_ && atPath.st_ino == inode_;
        // After many rotations by others in a row, the line goes where the file is open: a backup
        // now, whose compression waits for this lock. Never into one already compressed and
        // removed, though: a line there would be gone.
        struct stat opened {};
        const bool known = ::fstat(file_.get(), &opened) == 0;
        if (current || (attempt >= kAttempts && (!known || opened.st_nlink > 0))) {
            if (known) size_ = opened.st_size;
            if (size_ + length <= settings_.maxSize || attempt >= kAttempts) break;
        }
        ::flock(file_.get(), LOCK_UN);
        if (!current) {
            closeFile();
        } else if (auto rotated = rotate(); !rotated) {
            return gostd::Unexpected(rotated.error());
        }
    }
    const auto outcome = fnd::writeFully(file_.get(), bytes);
    ::flock(file_.get(), LOCK_UN);
    size_ += static_cast<std::int64_t>(outcome.written);
    if (!outcome) return gostd::Unexpected(gostd::pathError("write", filename_, outcome.error));
    return outcome.written;
}

gostd::Result<void> RotatingFileWriter::Close() {
    std::lock_guard lock(mutex_);
    closeFile();
    return {};
}

void RotatingFileWriter::adopt(fnd::FileDescriptor file) {
    file_ = std::move(file);
    struct stat opened {};
    if (::fstat(file_.get(), &opened) != 0) opened = {};
    size_ = opened.st_size;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
}

void RotatingFileWriter::closeFile() { file_.reset(); }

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
    // Another process may move the file aside right after the look above and before it makes the
    // next one: then this open makes it, as that process would have.
    auto fd = openForAppend(filename_, O_CREAT);
    if (!fd) return gostd::Unexpected(gostd::wrap(fd.error(), "unable to open log file"));
    adopt(fnd::FileDescriptor(*fd));
    return {};
}

gostd::Result<void> RotatingFileWriter::openNew() {
    try {
        fnd::createDirectories(directory_, 0755);
    } catch (const fnd::FileError& error) {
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
        if (auto moved = moveAside(now.unixSeconds * 1000 + now.nanoseconds / 1'000'000); !moved) {
            return gostd::Unexpected(moved.error());
        }
    }
    auto fd = openForAppend(filename_, O_CREAT);
    if (!fd) return gostd::Unexpected(gostd::wrap(fd.error(), "unable to open new log file"));
    adopt(fnd::FileDescriptor(*fd));
    return {};
}

gostd::Result<void> RotatingFileWriter::moveAside(std::int64_t unixMilliseconds) {
    // Another writer may rotate in the same millisecond: a backup, plain or compressed, is never
    // replaced; the next free millisecond names this one.
    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string backup = backupName(unixMilliseconds + attempt);
        struct stat st {};
        if (::lstat((backup + std::string(kCompressSuffix)).c_str(), &st) == 0) continue;
        if (renameNoReplace(filename_, backup)) return {};
        // Another writer moved it aside first: the rotation is done.
        if (errno == ENOENT) return {};
        if (errno != EEXIST) break;
    }
    return gostd::Unexpected(gostd::wrap(gostd::pathError("rename", filename_, errno), "unable to rotate log file"));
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

// Compresses the backup `name` into "<name>.gz". Every writer and maintenance pass of this log, in
// any process, agrees on one lock: the backup's own exclusive file lock. Writers hold it shared
// while they append a line (after checking that the file is still the log), so taking it
// exclusively here waits for a line still going into the backup, and makes this the only pass
// compressing it. The archive is written under a temporary name, synced, and given its name only
// when complete, never replacing another archive; the plain backup is removed only after that.
bool RotatingFileWriter::compressBackup(const std::string& name, std::string_view stamp) const {
    std::string source = directory_ + "/" + name;
    fnd::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!in.valid() || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    if (!lockFile(in.get(), LOCK_EX)) return false;
    // Another pass may have compressed and removed it while this one waited.
    struct stat atPath {};
    if (::fstat(in.get(), &opened) != 0 || opened.st_nlink == 0) return false;
    if (::lstat(source.c_str(), &atPath) != 0 || !sameFile(atPath, opened)) return false;

    // Hidden, and ending in neither ".log" nor ".log.gz": never taken for a log file. One that a
    // killed pass left is overwritten: only the holder of the lock ever writes it.
    const std::string temporary = directory_ + "/." + name + std::string(kCompressSuffix) + ".tmp";
    fnd::FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    bool ok = deflateInto(in.get(), out.get());
    ok = ok && ::fsync(out.get()) == 0;
    ok = ::close(out.release()) == 0 && ok;
    const auto removeTemporary = [&] { ::unlink(temporary.c_str()); };
    if (!ok) return removeTemporary(), false;

    const std::int64_t stampMilliseconds = timestampMilliseconds(stamp);
    constexpr int kAttempts = 1000;
    for (int attempt = 1;; ++attempt) {
        const std::string destination = source + std::string(kCompressSuffix);
        if (::link(temporary.c_str(), destination.c_str()) == 0) break;
        if (errno != EEXIST || attempt == kAttempts) return removeTemporary(), false;
        // An archive of that name is there. Either a pass was killed after naming it and before
        // removing this backup (same content: only the plain copy is left to remove), or it is
        // another backup's, named in the same millisecond: this backup moves to a free name.
        const auto content = readAll(in.get());
        if (content && gunzipFile(destination) == content) break;
        std::string moved;
        for (std::int64_t step = attempt;; ++step) {
            moved = backupName(stampMilliseconds + step);
            struct stat st {};
            if (::lstat((moved + std::string(kCompressSuffix)).c_str(), &st) == 0) continue;
            if (renameNoReplace(source, moved)) break;
            if (errno != EEXIST) return removeTemporary(), false;
        }
        source = moved;
    }
    removeTemporary();
    // The archive's name is on disk before the only other copy goes.
    syncDirectory(directory_);
    ::unlink(source.c_str());
    return true;
}

void RotatingFileWriter::removeAndCompressBackups() {
    std::vector<std::string> names;
    try {
        names = fnd::listDirectory(directory_);
    } catch (const fnd::FileError&) {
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
        compressBackup(backup.name, backup.stamp);
    }
}

}  // namespace tarvelon::vlib::log
