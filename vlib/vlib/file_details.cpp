#include "vlib/vlib/file_details.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/gostd/format.h"
#include "vlib/log/log.h"
#include "vlib/slowhash/sha1/sha1.h"
#include "vlib/slowhash/sha256/sha256.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

namespace {

std::size_t bufferSize() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::size_t>(std::max(page, 16L));
}

// The error a wrapping error wraps, when it wraps exactly one; else the error itself.
Error innerCause(const Error& error) { return error.causes().size() == 1 ? error.causes().front() : error; }

// The close function of an open file: a failure is a warning.
void closeWarning(FileInfoer& file) {
    if (auto closed = file.Close(); !closed) log::Warn(closed.error());
}

std::string twoDigits(int value) { return gostd::Sprintf("%02d", value); }

}  // namespace

gostd::Result<void> OSFile::Close() {
    if (file_.fd() < 0) return gostd::Unexpected(gostd::pathError("close", file_.path(), EBADF));
    return file::Close(file_.file(), file_.path());
}

gostd::Result<std::size_t> OSFile::Read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(file_.fd(), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return gostd::Unexpected(gostd::pathError("read", file_.path(), errno));
    }
}

gostd::Result<std::int64_t> OSFile::Seek(std::int64_t offset, int whence) {
    const off_t position = ::lseek(file_.fd(), static_cast<off_t>(offset), whence);
    if (position < 0) return gostd::Unexpected(gostd::pathError("seek", file_.path(), errno));
    return static_cast<std::int64_t>(position);
}

gostd::Result<FileStatus> OSFile::Stat() {
    auto info = file::StatOpenFile(file_);
    if (!info) return gostd::Unexpected(info.error());
    FileStatus status;
    status.Size = info->size();
    status.ModTime = info->modTime();
    status.Sys = std::move(*info);
    return status;
}

FileHashesResult getFileHashes(FileInfoer* file) {
    FileHashesResult result;
    if (file == nullptr) {
        result.Err = gostd::ErrInvalid();
        return result;
    }
    if (auto sought = file->Seek(0, SEEK_SET); !sought) {
        result.Err = sought.error();
        return result;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    slowhash::sha1::Digest sha1;
    auto sha256 = slowhash::sha256::New();
    std::vector<char> buffer(bufferSize());
    std::int64_t count = 0;
    for (;;) {
        auto n = file->Read(buffer.data(), buffer.size());
        if (!n) {
            result.Hashes.Bytes = count;
            result.Err = n.error();
            return result;
        }
        if (*n == 0) break;
        const std::string_view chunk(buffer.data(), *n);
        EVP_DigestUpdate(md5.get(), chunk.data(), chunk.size());
        sha1.Write(chunk);
        sha256.Write(chunk);
        count += static_cast<std::int64_t>(*n);
    }
    result.Hashes.Bytes = count;
    if (count == 0) {
        result.Err = Error("computeFileHashes did not hash any bytes");
        return result;
    }
    unsigned char md5Sum[EVP_MAX_MD_SIZE];
    unsigned int md5Size = 0;
    EVP_DigestFinal_ex(md5.get(), md5Sum, &md5Size);
    result.Hashes.MD5 = hexText(std::string_view(reinterpret_cast<const char*>(md5Sum), md5Size));
    const auto sha1Sum = sha1.Sum();
    result.Hashes.SHA1 = hexText(std::string_view(reinterpret_cast<const char*>(sha1Sum.data()), sha1Sum.size()));
    const auto sha256Sum = sha256.Sum();
    result.Hashes.SHA256 = hexText(std::string_view(reinterpret_cast<const char*>(sha256Sum.data()), sha256Sum.size()));
    return result;
}

gostd::Result<gostd::Time> FileInfoSysCreationTime(const FileStatus& status) {
    if (!status.Sys) return gostd::Unexpected(Error("unknown Sys() type (<nil>)"));
    const timespec when = status.Sys->birthTime ? *status.Sys->birthTime : status.Sys->status.st_ctim;
    return gostd::Time::fromUnix(when.tv_sec, when.tv_nsec);
}

gostd::Result<gostd::Time> FileInfoSysModTime(const FileStatus& status) {
    if (!status.Sys) return gostd::Unexpected(Error("unknown Sys() type (<nil>)"));
    const timespec& when = status.Sys->status.st_mtim;
    return gostd::Time::fromUnix(when.tv_sec, when.tv_nsec);
}

std::string formatDetailTime(const gostd::Time& time) {
    const int offset = time.offsetSeconds();
    const gostd::CivilTime c = gostd::civilTime(time.unixSeconds, offset);
    std::string zone = "UTC";
    if (!time.utc) {
        const time_t seconds = static_cast<time_t>(time.unixSeconds);
        struct tm local {};
        if (::localtime_r(&seconds, &local) != nullptr && local.tm_zone != nullptr && local.tm_zone[0] != '\0') {
            zone = local.tm_zone;
        } else if (offset != 0) {
            // Go writes a zone without an abbreviation as its offset.
            const int minutes = std::abs(offset) / 60;
            zone = gostd::Sprintf("%s%02d%02d", offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
        }
    }
    return gostd::Sprintf("%04d-%s-%s %s:%s:%s %s", c.year, twoDigits(c.month), twoDigits(c.day), twoDigits(c.hour),
                          twoDigits(c.minute), twoDigits(c.second), zone);
}

FileDetailsResult GetFileDetails(const std::string& path, FileInfoer* file) {
    FileDetailsResult result;
    if (file == nullptr) {
        result.Err = Error("file pointer is nil");
        return result;
    }
    log::Tracef("stat %s", path);
    auto status = file->Stat();
    if (!status) {
        result.Err = gostd::Errorf("unable to stat %s: %w", path, innerCause(status.error()));
        return result;
    }
    result.Details.Size = status->Size;
    auto created = FileInfoSysCreationTime(*status);
    if (!created) {
        result.Err = gostd::Errorf("GetFileDetails() failed to get creation time: %w", created.error());
        return result;
    }
    auto modified = FileInfoSysModTime(*status);
    const gostd::Time modTime = modified ? *modified : status->ModTime.inLocal();
    result.Details.CreationTime = formatDetailTime(*created);
    result.Details.ModTime = formatDetailTime(modTime);
    return result;
}

gostd::Result<file::OpenFile> openForDigest(const std::string& path) {
    auto opened = file::Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (!opened) return opened;
    struct stat status {};
    if (::fstat(opened->fd(), &status) != 0) {
        return gostd::Unexpected(gostd::Errorf("unable to stat %s: %w", path, Error::fromErrno(errno)));
    }
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        return gostd::Unexpected(gostd::Errorf("unable to open %s: not a regular file", path));
    }
    const int flags = ::fcntl(opened->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(opened->fd(), F_SETFL, flags & ~O_NONBLOCK);
    return opened;
}

FileDetailsAndHashesResult GetFileDetailsAndHashes(const std::string& path) {
    FileDetailsAndHashesResult result;
    auto opened = openForDigest(path);
    if (!opened) {
        result.Err = opened.error();
        return result;
    }
    OSFile file(std::move(*opened));
    auto hashes = getFileHashes(&file);
    if (hashes.Err) {
        closeWarning(file);
        result.Err = hashes.Err;
        return result;
    }
    auto details = GetFileDetails(path, &file);
    closeWarning(file);
    result.Details = details.Details;
    result.Hashes = hashes.Hashes;
    result.Err = details.Err;
    return result;
}

}  // namespace tarvelon::vlib::vlib
