#include "vlib/vlib/remediation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"
#include "vlib/slowhash/sha256/sha256.h"
#include "vlib/verror/verror.h"
#include "vlib/vlib/file_details.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

namespace {

// The error's inner cause: the system error when it carries one, else what it wraps.
Error innerCause(const Error& error) {
    if (const int code = error.systemErrno()) return Error::fromErrno(code);
    return error.causes().size() == 1 ? error.causes().front() : error;
}

// The file's portable SHA-256 in lower-case hexadecimal.
gostd::Result<std::string> sha256OfFile(const std::string& path) {
    auto opened = openForDigest(path);
    if (!opened) return gostd::Unexpected(opened.error());
    auto digest = slowhash::sha256::New();
    std::string buffer(64 * 1024, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(opened->fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return gostd::Unexpected(gostd::pathError("read", path, errno));
        if (n == 0) break;
        digest.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
    if (total == 0) return gostd::Unexpected(Error("computing SHA256 did not write any bytes"));
    const auto sum = digest.Sum();
    return hexText(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

security::AclController& controller(security::AclController* given) {
    static security::AclControl fallback;
    return given != nullptr ? *given : fallback;
}

}  // namespace

bool isNotExist(const Error& error) {
    return error.is(gostd::ErrorKind::notExist) || verror::OSError{error}.Is(gostd::ErrNotExist());
}

bool isPermission(const Error& error) { return error.is(gostd::ErrorKind::permission); }

Remediation::Remediation(Delete remove, Delete removeAll)
    : remove_(remove ? std::move(remove) : Delete(file::Remove)),
      removeAll_(removeAll ? std::move(removeAll) : Delete(file::RemoveAll)) {}

RemediationResult Remediation::RemediateFile(const RemediateFileParams& params) {
    const std::string& path = params.FilePath;
    if (auto status = file::Stat(path); !status && !isNotExist(status.error())) return {0, status.error()};

    if (!params.FileSha256.empty()) {
        log::Tracef("verifying %s", path);
        std::string computed;
        auto digest = sha256OfFile(path);
        if (digest) {
            computed = *digest;
        } else if (!isNotExist(digest.error())) {
            return {0, gostd::Errorf("unable to verify %s: %w", path, digest.error())};
        }
        // Compared byte for byte: the expected digest must be lower-case.
        if (computed != params.FileSha256) {
            return {0, gostd::Errorf("unable to verify %s: invalid file hash: %s", path, computed)};
        }
    }

    if (auto owned = controller(params.AclController).TakeOwnershipAsCurrentUser(path);
        !owned && !isNotExist(owned.error())) {
        return {0, gostd::Errorf("failed to take ownership of file (%s): %w", path, owned.error())};
    }

    // The delete logs "deleting <path>".
    auto deleted = remove_(path);
    if (deleted || isNotExist(deleted.error())) return {1, std::nullopt};
    const bool permission = isPermission(deleted.error());
    Error failure = permission ? gostd::Errorf("unable to delete %s: %w", path, gostd::ErrPermission())
                               : gostd::Errorf("unable to delete %s: %w", path, innerCause(deleted.error()));
    if (params.BypassPermissionDenial && permission) {
        log::Warn(failure);
        log::Debugf("deleting %s on reboot", path);
        return {0, gostd::Errorf("unable to delete %s on reboot: %w", path,
                                 Error("removing files with permission denial is not supported"))};
    }
    return {0, failure};
}

RemediationResult Remediation::RemediateDirectory(const RemediateDirectoryParams& params) {
    const std::string& path = params.DirPath;
    if (auto owned = controller(params.AclController).TakeOwnershipAsCurrentUser(path); !owned) {
        return {0, gostd::Errorf("failed to take ownership of directory (%s): %w", path, owned.error())};
    }
    // The delete logs "deleting <path>".
    auto deleted = removeAll_(path);
    if (deleted) return {1, std::nullopt};
    const bool permission = isPermission(deleted.error());
    Error failure =
        permission ? gostd::Errorf("unable to delete %s: %w", path, gostd::ErrPermission()) : deleted.error();
    if (params.BypassPermissionDenial && permission) {
        log::Warn(failure);
        log::Debugf("scheduling %s for deletion on reboot", path);
        return {0, gostd::Errorf("unable to schedule %s for deletion on reboot: %w", path,
                                 Error("scheduling directory deletion on reboot is not supported"))};
    }
    return {0, failure};
}

}  // namespace tarvelon::vlib::vlib
