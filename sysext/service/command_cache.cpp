#include "sysext/service/command_cache.h"

#include "common/labels/canonical_text.h"
#include "sysext/process/process_record.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

std::string CommandCache::commandKey(const ProcessRecord& process) { return process.arguments.commandHashText(); }

bool CommandCache::recordCommand(const std::string& hash, std::string_view path, std::string_view name) {
    const auto found = cache_.find(hash);
    if (found == cache_.end()) {
        cache_.emplace(hash, CommandObject{1, std::string(name), std::string(path)});
        return true;
    }
    CommandObject& entry = found->second;
    if (!common::canonicallyEquivalent(entry.path, path) || !common::canonicallyEquivalent(entry.name, name)) {
        return true;
    }
    if (entry.count + 1 > kThrottleThreshold) return false;
    ++entry.count;
    return true;
}

void CommandCache::remove(const std::vector<std::shared_ptr<ProcessRecord>>& processes) {
    for (const auto& process : processes) {
        if (process) cache_.erase(commandKey(*process));
    }
}

std::optional<CommandCache::CommandObject> CommandCache::entry(const std::string& hash) const {
    const auto found = cache_.find(hash);
    if (found == cache_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tarvelon::sysext
