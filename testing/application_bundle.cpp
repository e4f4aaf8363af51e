#include "testing/application_bundle.h"

#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"
#include "platform/security/code_signing.h"

namespace tarvelon::testing {

namespace fnd = platform::foundation;
namespace security = platform::security;

namespace {

fnd::Value infoDictionary(const std::optional<std::string>& identifier, const std::optional<std::string>& shortVersion,
                          const std::string& executable) {
    fnd::Value info = fnd::Value::object();
    if (identifier) info.set("CFBundleIdentifier", fnd::Value(*identifier));
    if (shortVersion) info.set("CFBundleShortVersionString", fnd::Value(*shortVersion));
    info.set("CFBundleExecutable", fnd::Value(executable));
    return info;
}

security::SigningInformation signature(const std::string& identifier, const std::optional<std::string>& team) {
    security::SigningInformation info;
    info.identifier = identifier;
    info.teamIdentifier = team;
    info.anchor = security::SigningInformation::Anchor::appleGeneric;
    if (team) info.leafSubject["OU"] = *team;
    return info;
}

}  // namespace

std::string ApplicationBundle::build(const TempRoot& root) const {
    root.writeFile(path + "/Contents/Info.plist",
                   fnd::writePropertyList(infoDictionary(identifier, shortVersion, executableName)));
    if (systemExtension) {
        fnd::Value info =
            infoDictionary(systemExtension->identifier, systemExtension->shortVersion, systemExtension->executableName);
        if (systemExtension->machServiceName) {
            fnd::Value network = fnd::Value::object();
            network.set("NEMachServiceName", fnd::Value(*systemExtension->machServiceName));
            info.set("NetworkExtension", network);
        }
        root.writeFile(
            path + "/Contents/Library/SystemExtensions/" + systemExtension->folderName + "/Contents/Info.plist",
            fnd::writePropertyList(info));
    }
    if (velmora) {
        root.writeFile(path + "/Contents/XPCServices/Velmora.xpc/Contents/Info.plist",
                       fnd::writePropertyList(infoDictionary("com.tarvelon.Velmora", shortVersion, "Velmora")));
    }
    for (const auto& [name, bytes] : resources) root.writeFile(path + "/Contents/Resources/" + name, bytes);
    return root(path);
}

std::string ApplicationBundle::executablePath(const TempRoot& root) const {
    return root(path) + "/Contents/MacOS/" + executableName;
}

std::optional<std::string> ApplicationBundle::systemExtensionExecutablePath(const TempRoot& root) const {
    if (!systemExtension) return std::nullopt;
    return root(path) + "/Contents/Library/SystemExtensions/" + systemExtension->folderName + "/Contents/MacOS/" +
           systemExtension->executableName;
}

std::string ApplicationBundle::velmoraExecutablePath(const TempRoot& root) const {
    return root(path) + "/Contents/XPCServices/Velmora.xpc/Contents/MacOS/Velmora";
}

void ApplicationBundle::signAsOneTeam(const TempRoot& root, const std::optional<std::string>& team) const {
    security::SigningDatabase::Entries entries{
        {"/proc/self/exe", signature("com.tarvelon.tests", team)},
        {executablePath(root), signature(identifier, team)},
    };
    if (const auto extension = systemExtensionExecutablePath(root)) {
        entries.emplace(*extension, signature(systemExtension->identifier.value_or("com.tarvelon.sysext"), team));
    }
    security::SigningDatabase::write(entries);
}

}  // namespace tarvelon::testing
