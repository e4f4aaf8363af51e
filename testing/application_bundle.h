#pragma once

// Builds the application bundle that the daemon finds at run time, under a test root: its
// Info.plist, the embedded system extension with its Mach service name, the uploader's XPC service
// and resources; and signs this test program and the bundle's executables as one team, so that the
// daemon's and the extension's same-team checks admit each other.

#include <map>
#include <optional>
#include <string>

#include "testing/temp_root.h"

namespace tarvelon::testing {

inline constexpr const char* kTestTeam = "TEAMA12345";

struct ApplicationBundle {
    struct SystemExtension {
        std::string folderName = "com.tarvelon.sysext.systemextension";
        std::optional<std::string> identifier = "com.tarvelon.sysext";
        std::optional<std::string> shortVersion = "1.0.0";
        // NetworkExtension / NEMachServiceName; none leaves the key out.
        std::optional<std::string> machServiceName = std::string(kTestTeam) + ".com.tarvelon.sysext.xpc";
        std::string executableName = "com.tarvelon.sysext";
    };

    // A system path under the test root.
    std::string path = "/Applications/Tarvelon.app";
    std::string identifier = "com.tarvelon.app";
    std::optional<std::string> shortVersion = "1.0.0";
    std::string executableName = "Tarvelon";
    // Contents/Library/SystemExtensions/<folder>; none: a bundle without extension.
    std::optional<SystemExtension> systemExtension = SystemExtension{};
    // Contents/XPCServices/Velmora.xpc (com.tarvelon.Velmora, executable "Velmora").
    bool velmora = true;
    // Files of Contents/Resources by name.
    std::map<std::string, std::string> resources;

    // Writes the bundle's Info.plists and resources (no executables) and returns the bundle's real
    // path.
    std::string build(const TempRoot& root) const;

    // Real paths of the executables the bundle names.
    std::string executablePath(const TempRoot& root) const;
    std::optional<std::string> systemExtensionExecutablePath(const TempRoot& root) const;
    std::string velmoraExecutablePath(const TempRoot& root) const;

    // Replaces the signing database with entries for this test program, the daemon (the bundle's
    // executable) and the extension, all signed under Apple's root by `team`; no team signs them
    // without a team identifier.
    void signAsOneTeam(const TempRoot& root, const std::optional<std::string>& team = std::string(kTestTeam)) const;
};

}  // namespace tarvelon::testing
