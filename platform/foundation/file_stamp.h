#pragma once

#include <sys/stat.h>

#include <string>

namespace tarvelon::platform::foundation {

// Whether the file at a path is still the one read before: the same device and inode (not
// replaced), the same size and modification and change times (not written), or still missing.
// Caches of files that another process may rewrite at any moment compare stamps instead of
// reading the file again.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    // Follows symbolic links, as opening the path does.
    static FileStamp of(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return {};
        return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
    }

    bool operator==(const FileStamp& other) const {
        const auto same = [](const struct timespec& a, const struct timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        if (exists != other.exists) return false;
        return !exists || (device == other.device && inode == other.inode && size == other.size &&
                           same(modified, other.modified) && same(changed, other.changed));
    }
};

}  // namespace tarvelon::platform::foundation
