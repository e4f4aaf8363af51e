#pragma once

// The background-task management database of the host (login items, launch agents and launch
// daemons, kept per user) as `sfltool dumpbtm` reports it, turned into records. The survey reads
// it once per run and hands it to the launch-item builder.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"

namespace tarvelon::vlib::btm {

namespace gostd = platform::gostd;

// A URL reference as the dump writes it ("file:///Library/LaunchDaemons/x.plist", or a path
// relative to the owning application). `Path` is percent-decoded.
struct URL {
    std::string Scheme;
    std::string Host;
    std::string Path;
    std::string RawQuery;
    std::string Fragment;

    friend bool operator==(const URL&, const URL&) = default;
};

// Parses a URL reference; relative references are allowed. Failures read as Go's url.Parse:
// `parse "<text>": <reason>`.
gostd::Result<URL> parseURL(std::string_view text);

// One numbered item of a user's section.
struct UserItem {
    std::string UUID;
    std::optional<std::string> Name;
    std::optional<std::string> DeveloperName;
    std::string TeamIdentifier;
    // The whole text, a kind word and a hexadecimal code: "legacy daemon (0x10010)".
    std::string Type;
    std::optional<std::vector<std::string>> Flags;
    std::optional<std::vector<std::string>> Disposition;
    std::string Identifier;
    std::optional<btm::URL> URL;
    std::string ExecutablePath;
    std::int64_t Generation = 0;
    std::string BundleIdentifier;
    std::optional<std::vector<std::string>> AssociatedBundleIDs;
    std::string ParentIdentifier;
    std::vector<std::string> EmbeddedItemIdentifiers;

    friend bool operator==(const UserItem&, const UserItem&) = default;
};

// One "Records for UID" section.
struct UserRecord {
    int UserId = 0;
    std::string UUID;
    bool ServiceManagementMigrated = false;
    bool SharedFileListMigrated = false;
    bool LaunchServicesRegistered = false;
    std::vector<UserItem> Items;

    friend bool operator==(const UserRecord&, const UserRecord&) = default;
};

struct TaskOutput {
    std::vector<UserRecord> UserRecords;
    std::vector<std::string> MDMPayloadUUIDs;

    friend bool operator==(const TaskOutput&, const TaskOutput&) = default;
};

// The longest line read; reading stops quietly at a longer one.
inline constexpr std::size_t kMaxLineBytes = 65536;

// Parses a dump. Any unexpected line fails the whole parse with "problem reading line [<line>]:
// <reason>" and gives no partial result.
gostd::Result<TaskOutput> ParseOutput(std::istream& input);
gostd::Result<TaskOutput> ParseOutput(std::string_view text);

// Only root can read every user's records: root runs `sfltool dumpbtm` (60 s) and parses it; any
// other user gets an empty result and no tool is run.
gostd::Result<TaskOutput> Dump(command::Runner& runner = command::systemRunner());

}  // namespace tarvelon::vlib::btm
