#include "sysext/mounts/mount_event.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "common/labels/canonical_text.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/url.h"
#include "platform/iokit/registry.h"
#include "sysext/mounts/directory_walker.h"
#include "sysext/support/es_text.h"

namespace tarvelon::sysext {

namespace {

namespace fnd = platform::foundation;
namespace iokit = platform::iokit;

constexpr int kWalkDepth = 6;
constexpr int kWalkBudget = 500;

bool lastComponentStartsWith(const std::string& path, std::string_view prefix) {
    return fnd::lastPathComponent(path).starts_with(prefix);
}

// A keyed record of another module, streamed from its coded tree. These records hold texts,
// numbers, flags, lists and objects only.
void writeTree(fnd::JSONStreamWriter& writer, const fnd::Value& value) {
    using Kind = fnd::Value::Kind;
    switch (value.kind()) {
        case Kind::boolean:
            writer.boolean(value.asBool());
            return;
        case Kind::integer:
            writer.integer(value.asInteger());
            return;
        case Kind::unsignedInteger:
            writer.unsignedInteger(value.asUnsignedInteger());
            return;
        case Kind::real:
            writer.number(value.asReal());
            return;
        case Kind::string:
            writer.string(value.asString());
            return;
        case Kind::array:
            writer.beginArray();
            for (const auto& element : value.asArray()) writeTree(writer, element);
            writer.endArray();
            return;
        case Kind::object:
            writer.beginObject();
            for (const auto& [key, member] : value.asObject()) {
                writer.key(key);
                writeTree(writer, member);
            }
            writer.endObject();
            return;
        case Kind::null:
        case Kind::data:
        case Kind::date:
            writer.null();
            return;
    }
}

}  // namespace

std::string_view MountEvent::text(Disposition disposition) {
    switch (disposition) {
        case Disposition::externalfs:
            return "EXTERNAL";
        case Disposition::internalfs:
            return "INTERNAL";
        case Disposition::nullfs:
            return "NULL";
        case Disposition::network:
            return "NETWORK";
        case Disposition::unknown:
            return "UNKNOWN";
        case Disposition::virtual_:
            return "VIRTUAL";
    }
    return "UNKNOWN";
}

MountEvent::Disposition MountEvent::disposition(std::uint32_t esDisposition) {
    switch (esDisposition) {
        case 0:
            return Disposition::externalfs;
        case 1:
            return Disposition::internalfs;
        case 2:
            return Disposition::network;
        case 3:
            return Disposition::virtual_;
        case 4:
            return Disposition::nullfs;
        default:
            return Disposition::unknown;
    }
}

MountEvent::MountStatfs MountEvent::MountStatfs::make(const platform::endpoint_security::es_statfs_t& statfs) {
    MountStatfs stats;
    stats.fsMountPath = lenientText(statfs.f_mntonname);
    stats.bsdName = lenientText(statfs.f_mntfromname);
    stats.filesystemType = lenientText(statfs.f_fstypename);
    stats.sourceImagePath = MountEvent::sourceImagePath(lenientText(statfs.f_mntfromname));
    stats.mountingUsername = MountEvent::userName(statfs.f_owner);

    // The volume is read under the root folder; its paths are recorded under the mount path.
    const std::string rooted = fnd::rootedPath(stats.fsMountPath);
    auto walked = DirectoryWalker::walk(rooted, kWalkDepth, kWalkBudget);
    const auto shown = [&](const std::string& path) {
        if (rooted == stats.fsMountPath || !path.starts_with(rooted)) return decodedLeniently(path);
        return decodedLeniently(stats.fsMountPath + path.substr(rooted.size()));
    };
    stats.dirList.reserve(walked.entries.size());
    for (const auto& path : walked.entries) stats.dirList.push_back(shown(path));
    if (walked.note) stats.errorMsg = decodedLeniently(*walked.note);
    stats.hasHiddenContents = hasHiddenEntry(walked.topLevelEntries);
    stats.hasBackgroundContents = hasBackgroundEntry(walked.topLevelEntries);
    return stats;
}

std::optional<std::string> MountEvent::sourceImagePath(std::string_view device) {
    const std::string bsdName = fnd::lastPathComponent(device);
    const auto service = iokit::matchingServiceForBSDName(bsdName);
    if (!service) return std::nullopt;
    const auto found = service->searchProperty(iokit::kIOServicePlane, "image-path",
                                               iokit::kIORegistryIterateRecursively | iokit::kIORegistryIterateParents);
    if (!found) return std::nullopt;
    const auto* data = std::get_if<iokit::Property::Data>(&found->value());
    if (data == nullptr) return std::nullopt;
    std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    if (!common::isWellFormedUTF8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::optional<std::string> MountEvent::userName(uid_t uid) {
    const long limit = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(limit > 0 ? static_cast<std::size_t>(limit) : 1024, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return lenientText(found->pw_name != nullptr ? found->pw_name : "");
}

bool MountEvent::hasHiddenEntry(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (lastComponentStartsWith(path, ".")) return true;
    }
    return false;
}

bool MountEvent::hasBackgroundEntry(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (lastComponentStartsWith(path, ".background") || lastComponentStartsWith(path, "background")) return true;
    }
    return false;
}

void MountEvent::MountStatfs::writeJSON(fnd::JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.member("mount_path", fsMountPath);
    writer.member("bsd_name", bsdName);
    if (filesystemType) writer.member("filesystem_type", *filesystemType);
    if (sourceImagePath) writer.member("source_image_path", *sourceImagePath);
    if (mountingUsername) writer.member("mounting_username", *mountingUsername);
    writer.key("dir_list");
    writer.beginArray();
    for (const auto& path : dirList) writer.string(path);
    writer.endArray();
    writer.memberBool("has_hidden_contents", hasHiddenContents);
    writer.memberBool("has_background_contents", hasBackgroundContents);
    if (errorMsg) writer.member("error", *errorMsg);
    writer.endObject();
}

void MountEvent::MountInfo::writeJSON(fnd::JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.key("mount_stats");
    statfs.writeJSON(writer);
    writer.member("disposition", text(disposition));
    writer.endObject();
}

void MountEvent::writeJSON(fnd::JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.key("mount");
    mountInfo.writeJSON(writer);
    writer.key("timestamp");
    writeDate(writer, timestamp);
    if (analysisResults) {
        writer.key("analysis_results");
        writeTree(writer, fnd::encodeValue(*analysisResults));
    }
    if (remediationResults) {
        writer.key("remediation_results");
        writeTree(writer, fnd::encodeValue(*remediationResults));
    }
    writer.endObject();
}

}  // namespace tarvelon::sysext
