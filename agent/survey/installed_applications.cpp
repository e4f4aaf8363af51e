#include "agent/survey/installed_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>

#include "agent/global/global.h"
#include "agent/macos/plist/plist.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"
#include "vlib/vlib/file_details.h"

namespace tarvelon::agent::survey {

namespace {

namespace fnd = platform::foundation;
namespace file = vlib::file;
namespace log = vlib::log;

struct Entry {
    std::string name;
    enum class Type { link, folder, other } type = Type::other;
};

// The folder's entries sorted by name, judged without following links. Failure: the system's own
// cause (the path error's inner failure).
gostd::Result<std::vector<Entry>> readEntries(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return gostd::Unexpected(gostd::Error::fromErrno(errno));
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(fd), ::closedir);
    if (!handle) {
        const int failure = errno;
        ::close(fd);
        return gostd::Unexpected(gostd::Error::fromErrno(failure));
    }
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(handle.get());
        if (!found) {
            if (errno != 0) return gostd::Unexpected(gostd::Error::fromErrno(errno));
            break;
        }
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{std::string(name)};
        unsigned char type = found->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(handle.get()), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
            }
        }
        entry.type = type == DT_LNK ? Entry::Type::link : type == DT_DIR ? Entry::Type::folder : Entry::Type::other;
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// A text value of the information list, or the marker for another type; absent keys stay empty.
std::string textOf(const fnd::Value& info, std::string_view key) {
    const fnd::Value* value = info.find(key);
    if (!value) return {};
    if (value->kind() != fnd::Value::Kind::string) return kNonStringValue;
    return value->asString();
}

// The bytes of a failed list in its parse failure: enough to recognise the file, never a line the
// log writer would refuse.
std::string quotedBytes(const std::string& bytes) {
    if (bytes.size() <= kMaxQuotedPlistBytes) return bytes;
    return bytes.substr(0, kMaxQuotedPlistBytes) + "...";
}

}  // namespace

gostd::Result<fnd::Value> parsePlistFile(const std::string& path) {
    auto opened = file::Open(path, O_RDONLY | O_NONBLOCK, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    log::Tracef("reading %s", path);
    auto bytes = plist::readUpTo(*opened, kMaxInfoPlistBytes);
    opened->close();
    if (!bytes) return gostd::Unexpected(gostd::Errorf("unable to read %s: %w", path, bytes.error()));
    log::Tracef("parsing %s", path);
    auto tree = plist::decodeDictionary(*bytes);
    if (!tree)
        return gostd::Unexpected(gostd::Errorf("unable to parse %s: %w: %s", path, tree.error(), quotedBytes(*bytes)));
    return std::move(*tree);
}

gostd::Result<ApplicationT> buildAppFromInfoPlist(const std::string& bundle) {
    auto info = parsePlistFile(file::joinPath(bundle, "Contents/Info.plist"));
    if (!info) return gostd::Unexpected(info.error());
    const fnd::Value* executable = info->find("CFBundleExecutable");
    if (!executable || executable->kind() != fnd::Value::Kind::string) {
        return gostd::Unexpected(gostd::Error("no value for CFBundleExecutable found in plist"));
    }
    ApplicationT app;
    app.BundlePath = bundle;
    app.BundleExecutablePath = executable->asString();
    app.DisplayName = textOf(*info, "CFBundleDisplayName");
    app.BundleIdentifier = textOf(*info, "CFBundleIdentifier");
    app.ShortVersion = textOf(*info, "CFBundleShortVersionString");
    return app;
}

gostd::Result<ApplicationT> getAppInfo(const std::string& bundle, vlib::command::Runner& runner) {
    auto app = buildAppFromInfoPlist(bundle);
    if (!app) return app;
    // The name comes from the bundle's own list: a path in it would digest a file elsewhere.
    const std::string& name = app->BundleExecutablePath;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return gostd::Unexpected(gostd::Errorf("invalid CFBundleExecutable %q", name));
    }
    const std::string executable = file::joinPath(file::joinPath(bundle, "Contents/MacOS"), name);
    auto digested = vlib::vlib::GetFileDetailsAndHashes(executable);
    if (digested.Err) return gostd::Unexpected(*digested.Err);
    app->BundleExecutableSha256Path = digested.Hashes.SHA256;

    log::Tracef("checking code signing for %s", bundle);
    auto signing = vlib::codesigning::GetCodeSigningInfo(bundle, runner);
    if (signing) {
        static_cast<vlib::codesigning::CodeSigningInfo&>(*app) = std::move(*signing);
    } else {
        log::Warnf("unable to check code signing for %s: %v", bundle, signing.error());
    }
    return app;
}

gostd::Result<std::vector<ApplicationT>> getInstalledApplications(const std::string& folder,
                                                                  vlib::command::Runner& runner,
                                                                  vlib::context::Sleeper& sleeper) {
    log::Tracef("listing %s", folder);
    auto entries = readEntries(folder);
    if (!entries) return gostd::Unexpected(gostd::Errorf("unable to list %s: %w", folder, entries.error()));
    std::vector<ApplicationT> apps;
    for (const auto& entry : *entries) {
        const std::string path = file::joinPath(folder, entry.name);
        if (entry.type == Entry::Type::folder && path.ends_with(".app")) {
            log::Debugf("retrieving application info for %s", path);
            auto app = getAppInfo(path, runner);
            if (!app) {
                log::Warnf("unable to retrieve application info for %s: %v", path, app.error());
                continue;
            }
            apps.push_back(std::move(*app));
            global::DelayProcessing(sleeper);
        } else if (entry.type == Entry::Type::folder) {
            log::Debugf("retrieving installed applications for %s", path);
            auto nested = getInstalledApplications(path, runner, sleeper);
            if (!nested) {
                log::Warnf("unable to retrieve installed applications for %s: %v", path, nested.error());
                continue;
            }
            std::move(nested->begin(), nested->end(), std::back_inserter(apps));
        } else {
            log::Tracef("skipping %s", entry.name);
        }
    }
    return apps;
}

}  // namespace tarvelon::agent::survey
