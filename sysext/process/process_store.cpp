#include "sysext/process/process_store.h"

#include <mutex>
#include <utility>
#include <variant>

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
using platform::security::AuditToken;

ProcessStore::ProcessStore(ProcessFilter& processFilter, CreationHook onProcessCreated,
                           platform::foundation::Clock clock, RecordIDSource recordIDs)
    : onProcessCreated_(std::move(onProcessCreated)),
      processFilter_(processFilter),
      clock_(std::move(clock)),
      recordIDs_(std::move(recordIDs)) {}

std::shared_ptr<ProcessRecord> ProcessStore::findProcess(const AuditToken& auditToken) {
    if (const auto active = activeByProcessID_.find(auditToken.pid);
        active != activeByProcessID_.end() && active->second.record->auditToken == auditToken) {
        return active->second.record;
    }
    if (!displaced_.empty()) {
        if (const auto displaced = displaced_.find(auditToken); displaced != displaced_.end()) return displaced->second;
    }
    return inactiveProcessCache_.get(auditToken).value_or(nullptr);
}

std::shared_ptr<ProcessRecord> ProcessStore::activeProcess(pid_t pid) const {
    const auto found = activeByProcessID_.find(pid);
    if (found == activeByProcessID_.end() || !found->second.latestOfProcessID) return nullptr;
    return found->second.record;
}

void ProcessStore::makeActive(const std::shared_ptr<ProcessRecord>& record) {
    const AuditToken& token = record->auditToken;
    // Another record of the token is no longer found by it.
    if (!displaced_.empty()) displaced_.erase(token);
    const auto [entry, inserted] = activeByProcessID_.try_emplace(token.pid, Active{record, true});
    if (inserted) return;
    if (!(entry->second.record->auditToken == token)) {
        const AuditToken displacedToken = entry->second.record->auditToken;
        displaced_.insert_or_assign(displacedToken, std::move(entry->second.record));
    }
    entry->second = Active{record, true};
}

void ProcessStore::makeInactive(const ProcessRecord& record) {
    const AuditToken& token = record.auditToken;
    const auto entry = activeByProcessID_.find(token.pid);
    if (entry != activeByProcessID_.end() && entry->second.record->auditToken == token) {
        activeByProcessID_.erase(entry);
        return;
    }
    if (!displaced_.empty()) displaced_.erase(token);
    // The pid's latest record stays found by its token, no longer by the pid.
    if (entry != activeByProcessID_.end()) entry->second.latestOfProcessID = false;
}

std::shared_ptr<ProcessRecord> ProcessStore::findOrCreate(const AuditToken& auditToken) {
    if (auto found = findProcess(auditToken)) return found;
    auto record = std::make_shared<ProcessRecord>(auditToken, recordIDs_);
    inactiveProcessCache_.set(auditToken, record);
    if (onProcessCreated_) onProcessCreated_(record);
    return record;
}

void ProcessStore::retire(const std::shared_ptr<ProcessRecord>& record, std::int32_t exitCode) {
    {
        std::lock_guard lock(record->mutex());
        record->endTime = clock_();
        record->exitCode = exitCode;
    }
    inactiveProcessCache_.set(record->auditToken, record);
    makeInactive(*record);
}

void ProcessStore::assignParent(const std::shared_ptr<ProcessRecord>& record, const AuditToken& parentToken) {
    record->setParent(findOrCreate(parentToken));
}

void ProcessStore::updateGroupLeaderPath(ProcessRecord& record) const {
    std::optional<std::string> leaderPath;
    if (record.pgid == record.auditToken.pid) {
        leaderPath = record.path;
    } else if (const auto leader = activeProcess(record.pgid)) {
        leaderPath = leader->path;
    }
    std::lock_guard lock(record.mutex());
    record.groupLeaderPath = std::move(leaderPath);
}

std::shared_ptr<ProcessRecord> ProcessStore::handleExec(const es::es_message_t& message,
                                                        const ShouldRecord& shouldRecord) {
    const auto* exec = std::get_if<es::es_event_exec_t>(&message.event);
    if (exec == nullptr) {
        logger_.error("Not an exec event: seq %llu", static_cast<unsigned long long>(message.global_seq_num));
        return nullptr;
    }
    if (!exec->target.executable.path.untilNul() || !exec->cwd.path.untilNul()) {
        logger_.error("Exec event pid %d lacks its executable path or working directory", exec->target.audit_token.pid);
        return nullptr;
    }

    auto record = std::make_shared<ProcessRecord>(exec->target, *exec, recordIDs_);
    logger_.debug("Process exec event pid %d: %{public}s", record->auditToken.pid, record->path);

    const auto& previousToken = message.process.audit_token;
    const auto replaced = activeByProcessID_.find(previousToken.pid);
    std::shared_ptr<ProcessRecord> previous;
    if (replaced != activeByProcessID_.end() && replaced->second.record->auditToken == previousToken) {
        previous = replaced->second.record;
    } else if (const auto displaced = displaced_.find(previousToken); displaced != displaced_.end()) {
        previous = displaced->second;
    }
    if (previous) {
        {
            std::lock_guard lock(previous->mutex());
            record->matchingLabels = previous->matchingLabels;
        }
        if (platform::oslog::isEnabled(platform::oslog::Level::debug)) {
            logger_.debug("Copy labels from re-execing process %{public}s to %{public}s (tags now %{public}s)",
                          previous->path, record->path, tagList(*record));
        }
        retire(previous, 0);
    }

    if (onProcessCreated_) onProcessCreated_(record);
    assignParent(record, message.process.parent_audit_token);
    const bool throttled = shouldRecord ? !shouldRecord(record) : false;
    {
        std::lock_guard lock(record->mutex());
        record->isThrottled = throttled;
    }
    processFilter_.applyLabels(*record);

    makeActive(record);
    updateGroupLeaderPath(*record);
    return record;
}

void ProcessStore::handleFork(const es::es_message_t& message) {
    const auto* fork = std::get_if<es::es_event_fork_t>(&message.event);
    if (fork == nullptr) {
        logger_.error("Not a fork event: seq %llu", static_cast<unsigned long long>(message.global_seq_num));
        return;
    }
    const auto forking = findOrCreate(message.process.audit_token);
    if (message.process.parent_audit_token.pid != 0) assignParent(forking, message.process.parent_audit_token);
    logger_.debug("Process fork event with parent process %d: %{public}s", forking->auditToken.pid, forking->path);
    if (!forking->isFromESEvent) forking->update(message.process);
    processFilter_.applyLabels(*forking);

    const auto child = findOrCreate(fork->child.audit_token);
    if (!child->isFromESEvent) child->update(fork->child);
    child->setParent(forking);
    {
        std::lock_guard lock(child->mutex());
        child->isForkedChild = true;
    }
    processFilter_.applyLabels(*child);
}

std::shared_ptr<ProcessRecord> ProcessStore::handleExit(const es::es_message_t& message) {
    const auto* exit = std::get_if<es::es_event_exit_t>(&message.event);
    if (exit == nullptr) {
        logger_.error("Not an exit event: seq %llu", static_cast<unsigned long long>(message.global_seq_num));
        return nullptr;
    }
    const auto record = findOrCreate(message.process.audit_token);
    retire(record, exit->stat);
    assignParent(record, message.process.parent_audit_token);
    if (!record->isFromESEvent) record->update(message.process);
    logger_.debug("Process exit event pid %d: %{public}s", record->auditToken.pid, record->path);
    return record;
}

}  // namespace tarvelon::sysext
