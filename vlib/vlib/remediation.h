#pragma once

// Deletion of the files and folders that the portal names for remediation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/gostd/error.h"
#include "vlib/security/security.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// 1: the path is gone (deleted now or already absent); 0: it is not.
using RemediationStatus = std::uint8_t;

struct RemediateFileParams {
    std::string FilePath;
    // The expected SHA-256 in lower-case hexadecimal; empty: none.
    std::string FileSha256;
    bool BypassPermissionDenial = false;
    security::AclController* AclController = nullptr;
};

struct RemediateDirectoryParams {
    std::string DirPath;
    bool BypassPermissionDenial = false;
    security::AclController* AclController = nullptr;
};

struct RemediationResult {
    RemediationStatus Status = 0;
    std::optional<gostd::Error> Err;
};

class FileRemediator {
public:
    virtual ~FileRemediator() = default;
    virtual RemediationResult RemediateDirectory(const RemediateDirectoryParams& params) = 0;
    virtual RemediationResult RemediateFile(const RemediateFileParams& params) = 0;
};

class Remediation final : public FileRemediator {
public:
    // A delete: success, or a failure whose chain carries the system error.
    using Delete = std::function<gostd::Result<void>(const std::string& path)>;

    // The deletes default to package file's `Remove` (a file or an empty folder) and `RemoveAll`
    // (a tree, never following a symbolic link inside it). Tests replace them to reach the
    // permission branches, which root never meets on real files.
    explicit Remediation(Delete remove = {}, Delete removeAll = {});

    // Verifies the digest when one is given, takes ownership and deletes the path.
    RemediationResult RemediateFile(const RemediateFileParams& params) override;
    // Takes ownership and removes the folder with everything in it; a missing folder is gone.
    RemediationResult RemediateDirectory(const RemediateDirectoryParams& params) override;

private:
    Delete remove_;
    Delete removeAll_;
};

// The does-not-exist kind of the remediation code: not-exist, or EINVAL (see verror::OSError).
bool isNotExist(const gostd::Error& error);
// The permission kind (EACCES, EPERM).
bool isPermission(const gostd::Error& error);

}  // namespace tarvelon::vlib::vlib
