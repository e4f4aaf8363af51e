#pragma once

// The watched-path records that the portal sends in a ping reply and that the survey carries back:
// a watched path (`MonitoredPath`), a watched file with its digests and, for a folder, its listing
// (`MonitoredFileT`), and a watched directory with its entries (`MonitoredDirectory`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

struct MonitoredPathUser {
    std::string SID;
    std::string Username;
    std::string DisplayName;

    static constexpr auto jsonFields() {
        using T = MonitoredPathUser;
        return vlib::json::fields(&T::SID, "sid,omitempty", &T::Username, "username,omitempty", &T::DisplayName,
                                  "display_name");
    }
};

struct MonitoredPathEncryption {
    std::string RawSHA256;
    std::vector<MonitoredPathUser> Users;

    static constexpr auto jsonFields() {
        using T = MonitoredPathEncryption;
        return vlib::json::fields(&T::RawSHA256, "raw_sha256", &T::Users, "users,omitempty");
    }
};

struct MonitoredPath {
    std::int64_t ID = 0;
    std::string Path;
    bool Found = false;
    std::string ModTime;
    std::string CreateTime;
    std::uint32_t EncryptionStatus = 0;
    std::optional<MonitoredPathEncryption> EncryptionDetails;  // none: left out
    std::string Error;

    static constexpr auto jsonFields() {
        using T = MonitoredPath;
        return vlib::json::fields(&T::ID, "id,omitempty", &T::Path, "path,omitempty", &T::Found, "found", &T::ModTime,
                                  "mod_time,omitempty", &T::CreateTime, "create_time,omitempty", &T::EncryptionStatus,
                                  "encryption_status", &T::EncryptionDetails, "encryption_details,omitempty", &T::Error,
                                  "error,omitempty");
    }
};

// One entry of a watched folder's listing.
struct MonitoredFileDirEntry {
    std::string Name;
    std::int64_t Size = 0;
    gostd::Time ModTime;
    bool IsDirectory = false;
    std::string SHA256;
    std::int64_t FileType = 0;
    std::string FileTypeString;
    std::string Error;
    std::string Type;
    std::optional<gostd::Time> CreateTime;  // none: left out

    static constexpr auto jsonFields() {
        using T = MonitoredFileDirEntry;
        return vlib::json::fields(&T::Name, "name", &T::Size, "size", &T::ModTime, "mod_time", &T::IsDirectory,
                                  "is_directory", &T::SHA256, "sha256,omitempty", &T::FileType, "file_type,omitempty",
                                  &T::FileTypeString, "file_type_string,omitempty", &T::Error, "error,omitempty",
                                  &T::Type, "type,omitempty", &T::CreateTime, "create_time,omitempty");
    }
};

struct MonitoredFileT : MonitoredPath {
    std::string Type;
    std::string ExpectedSHA256;
    std::string SHA256;
    std::string SHA1;
    std::string MD5;
    std::int64_t Size = 0;
    std::vector<MonitoredFileDirEntry> DirList;

    static constexpr auto jsonFields() {
        using T = MonitoredFileT;
        return vlib::json::fields(vlib::json::embed<MonitoredPath>(), &T::Type, "type,omitempty", &T::ExpectedSHA256,
                                  "expected_sha256,omitempty", &T::SHA256, "sha256,omitempty", &T::SHA1,
                                  "sha1,omitempty", &T::MD5, "md5,omitempty", &T::Size, "size,omitempty", &T::DirList,
                                  "dir_list,omitempty");
    }
};

// One entry of a watched directory.
struct MonitoredDirectoryEntry {
    std::string Name;
    std::int64_t Size = 0;
    std::string ModTime;
    bool IsDir = false;
    std::string SHA256;

    static constexpr auto jsonFields() {
        using T = MonitoredDirectoryEntry;
        return vlib::json::fields(&T::Name, "name", &T::Size, "size", &T::ModTime, "mod_time", &T::IsDir, "is_dir",
                                  &T::SHA256, "sha256,omitempty");
    }
};

struct MonitoredDirectory : MonitoredPath {
    std::optional<std::vector<MonitoredDirectoryEntry>> Entries;  // none: written as null
    std::int64_t Depth = 0;
    bool DisableSHA256 = false;

    static constexpr auto jsonFields() {
        using T = MonitoredDirectory;
        return vlib::json::fields(vlib::json::embed<MonitoredPath>(), &T::Entries, "entries", &T::Depth, "depth",
                                  &T::DisableSHA256, "disable_sha256");
    }
};

}  // namespace tarvelon::agent
