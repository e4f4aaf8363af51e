#pragma once

// The operating system's database of system extensions ("/Library/SystemExtensions/db.plist"),
// read for the survey's inventory. Property-list keys as the system writes them, JSON keys as the
// survey reports them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::sysex {

struct SystemExtensionPolicy {
    bool AllowUserOverrides = false;
    // Lists and maps the database leaves out stay none and are written as null.
    std::optional<std::map<std::string, std::vector<std::string>>> AllowedExtensionTypes;
    std::optional<std::map<std::string, std::vector<std::string>>> AllowedExtensions;
    std::optional<std::map<std::string, std::vector<std::string>>> RemovableExtensions;
    std::optional<std::vector<std::string>> AllowedTeamIDs;
    std::string UniqueID;

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        using platform::foundation::field;
        return std::tuple{defaulted("allowUserOverrides", &SystemExtensionPolicy::AllowUserOverrides),
                          field("allowedExtensionTypes", &SystemExtensionPolicy::AllowedExtensionTypes),
                          field("allowedExtensions", &SystemExtensionPolicy::AllowedExtensions),
                          field("removableExtensions", &SystemExtensionPolicy::RemovableExtensions),
                          field("allowedTeamIDs", &SystemExtensionPolicy::AllowedTeamIDs),
                          defaulted("uniqueID", &SystemExtensionPolicy::UniqueID)};
    }
    static constexpr auto jsonFields() {
        return vlib::json::fields(&SystemExtensionPolicy::AllowUserOverrides, "allow_user_overrides",
                                  &SystemExtensionPolicy::AllowedExtensionTypes, "allowed_extension_types",
                                  &SystemExtensionPolicy::AllowedExtensions, "allowed_extensions",
                                  &SystemExtensionPolicy::RemovableExtensions, "removable_extensions",
                                  &SystemExtensionPolicy::AllowedTeamIDs, "allowed_team_ids",
                                  &SystemExtensionPolicy::UniqueID, "unique_id");
    }
};

struct SystemExtensionBundleVersion {
    std::string VersionString;

    static constexpr auto codingFields() {
        return std::tuple{platform::foundation::defaulted("CFBundleShortVersionString",
                                                          &SystemExtensionBundleVersion::VersionString)};
    }
    // No key of its own: the survey writes the field's name.
    static constexpr auto jsonFields() {
        return vlib::json::fields(&SystemExtensionBundleVersion::VersionString, "VersionString");
    }
};

struct SystemExtension {
    std::string UniqueID;
    std::string TeamID;
    std::optional<std::vector<std::string>> Categories;
    std::string State;
    std::optional<std::map<std::string, std::string>> Container;
    std::string Identifier;
    SystemExtensionBundleVersion BundleVersion;
    std::string OriginPath;

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        using platform::foundation::field;
        return std::tuple{defaulted("uniqueID", &SystemExtension::UniqueID),
                          defaulted("teamID", &SystemExtension::TeamID),
                          field("categories", &SystemExtension::Categories),
                          defaulted("state", &SystemExtension::State),
                          field("container", &SystemExtension::Container),
                          defaulted("identifier", &SystemExtension::Identifier),
                          defaulted("bundleVersion", &SystemExtension::BundleVersion),
                          defaulted("originPath", &SystemExtension::OriginPath)};
    }
    static constexpr auto jsonFields() {
        return vlib::json::fields(&SystemExtension::UniqueID, "unique_id", &SystemExtension::TeamID, "team_id",
                                  &SystemExtension::Categories, "categories", &SystemExtension::State, "state",
                                  &SystemExtension::Container, "container", &SystemExtension::Identifier, "identifier",
                                  &SystemExtension::BundleVersion, "bundle_version", &SystemExtension::OriginPath,
                                  "origin_path");
    }
};

struct SystemExtensionList {
    std::vector<SystemExtensionPolicy> ExtensionPolicies;
    std::vector<SystemExtension> SystemExtensions;
    bool DeveloperMode = false;

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        return std::tuple{defaulted("extensionPolicies", &SystemExtensionList::ExtensionPolicies),
                          defaulted("extensions", &SystemExtensionList::SystemExtensions),
                          defaulted("developerMode", &SystemExtensionList::DeveloperMode)};
    }
    static constexpr auto jsonFields() {
        return vlib::json::fields(&SystemExtensionList::ExtensionPolicies, "extension_policies",
                                  &SystemExtensionList::SystemExtensions, "system_extensions",
                                  &SystemExtensionList::DeveloperMode, "developer_mode");
    }
};

// The most of the database that is read; the rest is cut off.
inline constexpr std::int64_t kSystemExtensionsDatabaseLimit = 8 * 1024 * 1024;

struct SystemExtensionsInventory {
    std::vector<SystemExtensionPolicy> policies;
    std::vector<SystemExtension> extensions;
    bool developerMode = false;
    std::optional<platform::gostd::Error> err;
};

// Reads the rooted database: a missing file is an empty inventory without error; the file is
// opened without following a final link and only as a regular file; XML or binary form.
SystemExtensionsInventory EnumerateSystemExtensionsPlist();

}  // namespace tarvelon::agent::sysex
