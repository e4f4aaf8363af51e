#include "vlib/file/find/find.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::find {

namespace {

namespace gostd = platform::gostd;
using gostd::Error;
using gostd::Result;

struct Entry {
    std::string name;
    bool folder = false;
};

// The first entries of the open folder, in the system's order; a link counts as a file.
Result<std::vector<Entry>> listEntries(file::OpenFile& opened, const std::string& folder) {
    const int fd = ::dup(opened.fd());
    DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return gostd::Unexpected(gostd::Errorf("unable to list %s: %w", folder, Error::fromErrno(error)));
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) {
                const int error = errno;
                ::closedir(stream);
                return gostd::Unexpected(gostd::Errorf("unable to list %s: %w", folder, Error::fromErrno(error)));
            }
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            // An entry that vanished since the listing is skipped, as Go's listing does.
            if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isFolder = S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), isFolder});
        if (entries.size() >= kMaxEntriesPerFolder) break;
    }
    ::closedir(stream);
    return entries;
}

Result<void> search(const std::string& folder, const re2::RE2* pattern, std::int64_t limit,
                    std::vector<std::string>& results) {
    const std::string patternText = pattern != nullptr ? pattern->pattern() : "<nil>";
    log::Tracef("finding %s in %s", patternText, folder);
    if (pattern == nullptr || !pattern->ok()) {
        return gostd::Unexpected(gostd::Errorf("unable to find %s in %s: invalid pattern", patternText, folder));
    }
    std::vector<Entry> entries;
    {
        // The folder is closed before descending, so deep trees do not pile up descriptors.
        auto opened = file::Open(folder, O_RDONLY | O_NONBLOCK, 0);
        if (!opened) return gostd::Unexpected(opened.error());
        log::Tracef("stat %s", folder);
        struct stat st {};
        if (::fstat(opened->fd(), &st) != 0) {
            return gostd::Unexpected(gostd::Errorf("unable to stat %s: %w", folder, Error::fromErrno(errno)));
        }
        log::Tracef("listing %s", folder);
        if (!S_ISDIR(st.st_mode))
            return gostd::Unexpected(gostd::Errorf("unable to list %s: invalid directory", folder));
        auto listed = listEntries(*opened, folder);
        if (!listed) return gostd::Unexpected(listed.error());
        entries = std::move(*listed);
    }
    const std::size_t start = results.size();
    for (const auto& entry : entries) {
        const auto found = static_cast<std::int64_t>(results.size() - start);
        if (found >= limit) break;
        const std::string path = file::joinPath(folder, entry.name);
        if (entry.folder) {
            if (auto below = search(path, pattern, limit - found, results); !below) return below;
        } else if (re2::RE2::PartialMatch(entry.name, *pattern)) {
            results.push_back(path);
        }
    }
    return {};
}

}  // namespace

Result<std::vector<std::string>> Pattern(const std::string& folder, const re2::RE2* pattern, std::int64_t limit) {
    std::vector<std::string> results;
    if (auto searched = search(folder, pattern, limit, results); !searched) return gostd::Unexpected(searched.error());
    return results;
}

Result<std::vector<std::string>> Suffix(const std::string& folder, std::string_view suffix, std::int64_t limit) {
    log::Tracef("constructing pattern for %s suffix", suffix);
    const re2::RE2 pattern(re2::RE2::QuoteMeta(suffix) + "$", re2::RE2::Quiet);
    if (!pattern.ok()) {
        return gostd::Unexpected(
            gostd::Errorf("unable to construct pattern for %s suffix: %w", suffix, Error(pattern.error())));
    }
    return Pattern(folder, &pattern, limit);
}

}  // namespace tarvelon::vlib::find
