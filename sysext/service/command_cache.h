#pragma once

// The throttle on repeated commands: the same command line, from the same executable under the same
// process name, is recorded ten times and then refused until its entry is removed (at each export
// hand-over). Keys are the SHA-256 of the command line, so long command lines cost no more than
// short ones; every command line that is not valid UTF-8 shares one key.
//
// An entry keeps the record of its first recording, whose executable path and name it compares
// later records with: exec records never change those, and the event manager holds each recorded
// record until the entry is removed anyway.
//
// Not synchronised: it belongs to the event manager's executor.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/foundation/coding.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

class ProcessRecord;

class CommandCache {
public:
    static constexpr std::int64_t kThrottleThreshold = 10;

    // How often the command was recorded, under the name and path of its first recording.
    struct CommandObject {
        std::int64_t count = 0;
        std::string name;
        std::string path;

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("count", &CommandObject::count), field("name", &CommandObject::name),
                              field("path", &CommandObject::path)};
        }
        friend bool operator==(const CommandObject&, const CommandObject&) = default;
    };

    // The key of a record's command as text: the SHA-256 hex of its command line ("<unable to get
    // hash>" for a line that is not valid UTF-8).
    static std::string commandKey(const ProcessRecord& process);

    // True when the record's command is to be recorded. A key first seen starts at 1; the same key
    // with the same path and name counts up to the threshold and is refused beyond it (the entry
    // unchanged); the same key with another path or name is recorded and not counted.
    bool recordCommand(const std::shared_ptr<const ProcessRecord>& process);

    // Forgets the command of each record, whatever path and name its entry holds.
    void remove(const std::vector<std::shared_ptr<ProcessRecord>>& processes);

    // The entry of the record's command, if any.
    std::optional<CommandObject> entry(const ProcessRecord& process) const;
    std::size_t count() const { return cache_.size(); }

private:
    struct Key {
        bool hasDigest = false;
        SHA256Digest digest{};
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            std::size_t prefix = 0;
            std::memcpy(&prefix, key.digest.data(), sizeof prefix);
            return prefix;
        }
    };
    struct Entry {
        std::int64_t count = 0;
        std::shared_ptr<const ProcessRecord> first;
    };

    static Key keyOf(const ProcessRecord& process);

    std::unordered_map<Key, Entry, KeyHash> cache_;
};

}  // namespace tarvelon::sysext
