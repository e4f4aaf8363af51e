#include "agent/tasks/files/file_info.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/gostd/format.h"
#include "vlib/file/clean_path.h"
#include "vlib/log/log.h"
#include "vlib/vlib/file_details.h"

namespace tarvelon::agent {

namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

const char* fileTypeName(std::int32_t code) {
    switch (code) {
        case FILE_MZ:
            return "FILE_MZ";
        case FILE_MDB:
            return "FILE_MDB";
        case FILE_MS_OFFICE_XML:
            return "FILE_MS_OFFICE_XML";
        case FILE_MS_OFFICE_97:
            return "FILE_MS_OFFICE_97";
        case FILE_PDF:
            return "FILE_PDF";
        default:
            return "FILE_UNKNOWN";
    }
}

std::int32_t fileTypeOfBytes(std::string_view leading) {
    std::array<char, 24> buffer{};
    std::memcpy(buffer.data(), leading.data(), std::min(leading.size(), buffer.size()));
    const std::string_view head(buffer.data(), buffer.size());
    using namespace std::string_view_literals;
    struct Signature {
        std::int32_t code;
        std::string_view bytes;
    };
    static constexpr Signature kSignatures[] = {
        {FILE_MZ, "MZ"sv},
        {FILE_MDB, "\x00\x01\x00\x00Standard Jet DB"sv},
        {FILE_MS_OFFICE_XML, "PK\x03\x04\x14\x00\x06\x00"sv},
        {FILE_MS_OFFICE_97, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv},
        {FILE_PDF, "%PDF"sv},
    };
    for (const auto& signature : kSignatures) {
        if (head.starts_with(signature.bytes)) return signature.code;
    }
    return FILE_UNKNOWN;
}

std::int32_t GetFileType(int fd) {
    std::array<char, 24> buffer{};
    ssize_t got;
    do {
        got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return FILE_UNKNOWN;
    return fileTypeOfBytes(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
}

Result<void> FileInfoT::GetFileInfo() {
    log::Tracef("opening %s", Path);
    auto opened = vlib::vlib::openForDigest(Path);
    if (!opened) {
        Error = opened.error().text();
        return gostd::Unexpected(opened.error());
    }
    return GetFileInfoOpen(*opened);
}

Result<void> FileInfoT::GetFileInfoOpen(vlib::file::OpenFile& file) {
    FileTypeCode = GetFileType(file.fd());
    FileTypeName = fileTypeName(FileTypeCode);
    IsExecutable = FileTypeCode == FILE_MZ;
    if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
        const auto failure = gostd::Errorf("fp.Seek() err= %w", gostd::pathError("seek", Path, errno));
        Error = failure.text();
        return gostd::Unexpected(failure);
    }
    // The helpers take the descriptor through an `OSFile`, which owns it: lend a duplicate.
    const int copy = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        const auto failure = gostd::Errorf("fp.Seek() err= %w", gostd::pathError("dup", Path, errno));
        Error = failure.text();
        return gostd::Unexpected(failure);
    }
    vlib::vlib::OSFile lent(vlib::file::OpenFile(platform::foundation::FileDescriptor(copy), Path));
    std::vector<std::string> failures;
    auto details = vlib::vlib::GetFileDetails(Path, &lent);
    if (details.Err) {
        failures.push_back(gostd::Errorf("error getting file details: err= %w", *details.Err).text());
    } else {
        CreationTime = details.Details.CreationTime;
        ModTime = details.Details.ModTime;
        Size = details.Details.Size;
    }
    auto hashes = vlib::vlib::getFileHashes(&lent);
    if (hashes.Err) {
        failures.push_back(gostd::Errorf("error getting file hashes: err= %w", *hashes.Err).text());
    } else {
        BytesHashed = hashes.Hashes.Bytes;
        MD5 = hashes.Hashes.MD5;
        SHA1 = hashes.Hashes.SHA1;
        SHA256 = hashes.Hashes.SHA256;
    }
    if (Size != BytesHashed) {
        SizeMismatch = gostd::Sprintf("Size (%d) does not match bytes written (%d) when hashing", Size, BytesHashed);
    }
    (void)lent.Close();
    if (failures.empty()) return {};
    std::string joined;
    for (const auto& text : failures) {
        if (!joined.empty()) joined += "; ";
        joined += text;
    }
    const gostd::Error failure("multiple errors: " + joined);
    Error = failure.text();
    return gostd::Unexpected(failure);
}

std::string cleanPath(std::string_view path) { return vlib::file::cleanPath(path); }

Result<std::string> CanonicalPath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    std::vector<char> buffer(PATH_MAX);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        return gostd::Unexpected(gostd::pathError("getwd", ".", errno));
    }
    return cleanPath(std::string(buffer.data()) + "/" + path);
}

}  // namespace tarvelon::agent
