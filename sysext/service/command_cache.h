#pragma once

// The throttle on repeated commands: the same command line, from the same executable under the same
// process name, is recorded ten times and then refused until its entry is removed (at each export
// hand-over). Keys are the SHA-256 of the command line, so long command lines cost no more than
// short ones.
//
// Not synchronised: it belongs to the event manager's executor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/foundation/coding.h"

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

    // The key of a record's command: the SHA-256 hex of its command line ("<unable to get hash>" for
    // a line that is not valid UTF-8).
    static std::string commandKey(const ProcessRecord& process);

    // True when the command is to be recorded. A key first seen starts at 1; the same key with the
    // same path and name counts up to the threshold and is refused beyond it (the entry unchanged);
    // the same key with another path or name is recorded and not counted.
    bool recordCommand(const std::string& hash, std::string_view path, std::string_view name);

    // Forgets the command of each record, whatever path and name its entry holds.
    void remove(const std::vector<std::shared_ptr<ProcessRecord>>& processes);

    std::optional<CommandObject> entry(const std::string& hash) const;
    std::size_t count() const { return cache_.size(); }

private:
    std::unordered_map<std::string, CommandObject> cache_;
};

}  // namespace tarvelon::sysext
