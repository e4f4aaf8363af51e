#include "platform/tools/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"

namespace tarvelon::platform::tools {

namespace fnd = foundation;

namespace {

constexpr std::size_t kMaxLinkTarget = 4096;

std::string systemText(const std::string& what) { return what + ": " + std::strerror(errno); }

// The name's components, or none when it is absolute or climbs out of the folder.
std::optional<std::vector<std::string>> components(const std::string& name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Whether a link at `linkParts` (its own name last) pointing at `target` stays inside the top folder
// of the entry (the folder itself for a top-level link).
bool targetInside(const std::vector<std::string>& linkParts, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> resolved(linkParts.begin(), linkParts.end() - 1);
    const std::size_t floor = linkParts.size() > 1 ? 1 : 0;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t slash = std::min(target.find('/', start), target.size());
        const std::string part = target.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (resolved.size() <= floor) return false;
            resolved.pop_back();
        } else {
            resolved.push_back(part);
        }
    }
    return true;
}

// Opens (creating when missing) each folder below `root`, never following a link.
std::optional<fnd::FileDescriptor> openFolders(int root, const std::vector<std::string>& parts, std::size_t count,
                                               std::string& problem) {
    fnd::FileDescriptor current(::dup(root));
    for (std::size_t i = 0; i < count; ++i) {
        if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            problem = systemText("cannot create folder " + parts[i]);
            return std::nullopt;
        }
        fnd::FileDescriptor next(
            ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            problem = systemText("cannot open folder " + parts[i]);
            return std::nullopt;
        }
        current = std::move(next);
    }
    return current;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::optional<std::string> extractZip(const std::string& archivePath, const std::string& folder,
                                      const ExtractLimits& limits) {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t details;
        zip_error_init_with_code(&details, error);
        std::string text = archivePath + ": " + zip_error_strerror(&details);
        zip_error_fini(&details);
        return text;
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries) return "too many entries in " + archivePath;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return systemText("cannot create " + folder);
    fnd::FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return systemText("cannot open " + folder);

    std::uint64_t written = 0;
    // Folder modes are set last, so that a read-only folder still takes its entries.
    std::vector<std::pair<std::vector<std::string>, mode_t>> folderModes;
    std::vector<char> buffer(1 << 20);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* rawName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        if (rawName == nullptr) return "unreadable entry name in " + archivePath;
        const std::string name = rawName;
        if (name == "__MACOSX" || name.starts_with("__MACOSX/")) continue;
        auto parts = components(name);
        if (!parts) return "entry name leaves the destination: " + name;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0, &system, &attributes);
        mode_t mode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
        const bool folderEntry = name.back() == '/' || S_ISDIR(mode);
        const bool linkEntry = !folderEntry && S_ISLNK(mode);
        const mode_t permissions = mode & 07777;

        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0) {
            return "unreadable entry " + name;
        }
        if ((info.valid & ZIP_STAT_SIZE) && info.size > limits.maxTotalBytes - written) {
            return "archive too large: " + name;
        }

        std::string problem;
        if (folderEntry) {
            if (!openFolders(root.get(), *parts, parts->size(), problem)) return problem;
            folderModes.emplace_back(*parts, permissions == 0 ? 0755 : permissions);
            continue;
        }
        auto parent = openFolders(root.get(), *parts, parts->size() - 1, problem);
        if (!parent) return problem;
        const std::string& leaf = parts->back();

        std::unique_ptr<zip_file_t, EntryCloser> entry(
            zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
        if (!entry) return "cannot read entry " + name + ": " + zip_strerror(archive.get());
        if (linkEntry) {
            std::string target;
            while (true) {
                const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
                if (got < 0) return "cannot read entry " + name + ": " + zip_file_strerror(entry.get());
                if (got == 0) break;
                target.append(buffer.data(), static_cast<std::size_t>(got));
                if (target.size() > kMaxLinkTarget) return "link target too long: " + name;
            }
            if (target.find('\0') != std::string::npos || !targetInside(*parts, target)) {
                return "link target leaves the bundle: " + name + " -> " + target;
            }
            if (::symlinkat(target.c_str(), parent->get(), leaf.c_str()) != 0) {
                return systemText("cannot create link " + name);
            }
            written += target.size();
            continue;
        }
        fnd::FileDescriptor file(
            ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) return systemText("cannot create " + name);
        while (true) {
            const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
            if (got < 0) return "cannot read entry " + name + ": " + zip_file_strerror(entry.get());
            if (got == 0) break;
            written += static_cast<std::uint64_t>(got);
            if (written > limits.maxTotalBytes) return "archive too large: " + name;
            if (!fnd::writeFully(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                return systemText("cannot write " + name);
            }
        }
        if (::fchmod(file.get(), permissions == 0 ? 0644 : permissions) != 0)
            return systemText("cannot set mode of " + name);
    }
    // Deepest first, so a folder is closed to writing only after everything below it.
    std::stable_sort(folderModes.begin(), folderModes.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto it = folderModes.begin(); it != folderModes.end(); ++it) {
        std::string problem;
        auto parent = openFolders(root.get(), it->first, it->first.size() - 1, problem);
        if (!parent) return problem;
        if (::fchmodat(parent->get(), it->first.back().c_str(), it->second, 0) != 0) {
            return systemText("cannot set mode of " + it->first.back());
        }
    }
    return std::nullopt;
}

}  // namespace tarvelon::platform::tools
