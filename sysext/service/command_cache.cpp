#include "sysext/service/command_cache.h"

#include "common/labels/canonical_text.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

std::string CommandCache::commandKey(const ProcessRecord& process) { return process.arguments.commandHashText(); }

CommandCache::Key CommandCache::keyOf(const ProcessRecord& process) {
    Key key;
    key.hasDigest = process.arguments.hasCommandDigest();
    if (key.hasDigest) key.digest = process.arguments.commandDigest();
    return key;
}

bool CommandCache::recordCommand(const std::shared_ptr<const ProcessRecord>& process) {
    const auto [found, inserted] = cache_.try_emplace(keyOf(*process), Entry{1, process});
    if (inserted) return true;
    Entry& entry = found->second;
    const ProcessRecord& first = *entry.first;
    if (!common::canonicallyEquivalent(first.path, process->path) ||
        !common::canonicallyEquivalent(first.name(), process->name())) {
        return true;
    }
    if (entry.count + 1 > kThrottleThreshold) return false;
    ++entry.count;
    return true;
}

void CommandCache::remove(const std::vector<std::shared_ptr<ProcessRecord>>& processes) {
    for (const auto& process : processes) {
        if (process) cache_.erase(keyOf(*process));
    }
}

std::optional<CommandCache::CommandObject> CommandCache::entry(const ProcessRecord& process) const {
    const auto found = cache_.find(keyOf(process));
    if (found == cache_.end()) return std::nullopt;
    const ProcessRecord& first = *found->second.first;
    return CommandObject{found->second.count, std::string(first.name()), first.path.str()};
}

}  // namespace tarvelon::sysext
