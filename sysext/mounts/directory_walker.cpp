#include "sysext/mounts/directory_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"

namespace tarvelon::sysext {

namespace {

namespace fnd = platform::foundation;

const platform::oslog::Logger& walkerLogger() {
    static const platform::oslog::Logger logger("directory-walker");
    return logger;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// Keeps the message of the last folder that could not be listed, and logs each.
class ListingErrors {
public:
    void report(const std::string& path, int error) {
        const std::string description = std::generic_category().message(error);
        last_ = "Error listing " + fnd::lastPathComponent(path) + ": " + description;
        walkerLogger().error("Error listing %{public}s: %{public}@", path, description);
    }
    const std::optional<std::string>& last() const { return last_; }

private:
    std::optional<std::string> last_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string joined(const std::string& folder, const char* name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// A depth-first, pre-order enumeration of one folder. An entry that is a folder is entered on the
// next call unless `skipDescendants()` came first; symbolic links are never entered (folders are
// opened without following one). At most one open folder per level.
class Enumerator {
public:
    struct Entry {
        std::string path;
        std::string name;
        int level = 0;                  // 1 for a direct child of the enumerated folder
        bool isDirectory = false;       // a real folder, not a link to one
        std::optional<bool> isSymlink;  // none when the entry's type could not be read
    };

    explicit Enumerator(ListingErrors& errors) : errors_(errors) {}

    // Opens the folder; false (after reporting) when it cannot be listed.
    bool open(const std::string& path, bool followLink) {
        const int fd = ::open(path.c_str(), kFolderFlags | (followLink ? 0 : O_NOFOLLOW));
        return push(fd, path);
    }

    std::optional<Entry> next() {
        if (descend_) {
            descend_ = false;
            const Frame& top = frames_.back();
            push(::openat(::dirfd(top.dir.get()), last_.name.c_str(), kFolderFlags | O_NOFOLLOW), last_.path);
        }
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            errno = 0;
            const dirent* item = ::readdir(top.dir.get());
            if (item == nullptr) {
                if (errno != 0) errors_.report(top.path, errno);
                frames_.pop_back();
                continue;
            }
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            Entry entry;
            entry.name = item->d_name;
            entry.path = joined(top.path, item->d_name);
            entry.level = static_cast<int>(frames_.size());
            if (item->d_type != DT_UNKNOWN) {
                entry.isDirectory = item->d_type == DT_DIR;
                entry.isSymlink = item->d_type == DT_LNK;
            } else if (struct stat st{};
                       ::fstatat(::dirfd(top.dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.isDirectory = S_ISDIR(st.st_mode);
                entry.isSymlink = S_ISLNK(st.st_mode);
            }
            descend_ = entry.isDirectory;
            last_ = entry;
            return entry;
        }
        return std::nullopt;
    }

    void skipDescendants() { descend_ = false; }

private:
    struct Frame {
        DirHandle dir;
        std::string path;
    };

    bool push(int fd, const std::string& path) {
        if (fd < 0) {
            errors_.report(path, errno);
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int error = errno;
            ::close(fd);
            errors_.report(path, error);
            return false;
        }
        frames_.push_back({DirHandle(dir), path});
        return true;
    }

    ListingErrors& errors_;
    std::vector<Frame> frames_;
    Entry last_;
    bool descend_ = false;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string truncationNote(int budget, bool deferredPhase) {
    return "Truncated: node budget (" + std::to_string(budget) + ") reached" +
           (deferredPhase ? ". Contents/Resources directories not fully walked." : "; tree not fully walked.");
}

}  // namespace

DirectoryWalkResult DirectoryWalker::walk(const std::string& rootPath, int maxDepth, int nodeBudget) {
    DirectoryWalkResult result;
    ListingErrors errors;
    const auto budgetReached = [&] {
        return result.entries.size() >= static_cast<std::size_t>(std::max(nodeBudget, 0));
    };

    struct Deferred {
        std::string path;
        int depth = 0;
    };
    std::vector<Deferred> deferred;
    {
        Enumerator enumerator(errors);
        if (!enumerator.open(rootPath, true)) {
            result.note = errors.last();
            return result;
        }
        // The last component of the folder at each level, the root at 0.
        std::vector<std::string> folderNames{fnd::lastPathComponent(rootPath)};
        while (auto entry = enumerator.next()) {
            if (budgetReached()) {
                result.note = truncationNote(nodeBudget, false);
                return result;
            }
            result.entries.push_back(entry->path);
            if (entry->level == 1) result.topLevelEntries.push_back(entry->path);
            folderNames.resize(static_cast<std::size_t>(entry->level));
            folderNames.push_back(entry->name);
            if (entry->level >= maxDepth) {
                enumerator.skipDescendants();
                continue;
            }
            const std::string& parent = folderNames[static_cast<std::size_t>(entry->level) - 1];
            if (equalsIgnoringCase(entry->name, "Resources") && equalsIgnoringCase(parent, "Contents")) {
                // Listed here, entered only after everything else; a link is never entered.
                if (entry->isSymlink != true) deferred.push_back({entry->path, entry->level});
                enumerator.skipDescendants();
            }
        }
    }
    for (const auto& folder : deferred) {
        if (budgetReached()) {
            result.note = truncationNote(nodeBudget, true);
            return result;
        }
        Enumerator enumerator(errors);
        if (!enumerator.open(folder.path, false)) continue;
        while (auto entry = enumerator.next()) {
            if (budgetReached()) {
                result.note = truncationNote(nodeBudget, true);
                return result;
            }
            const int depth = entry->level + folder.depth;
            result.entries.push_back(entry->path);
            if (depth >= maxDepth) enumerator.skipDescendants();
        }
    }
    result.note = errors.last();
    return result;
}

}  // namespace tarvelon::sysext
