#pragma once

// The extension's model of the processes on the host, built from exec, fork and exit messages.
// Exec installs a record in the active maps; exit and re-exec retire it into a bounded cache of
// inactive records, which also holds the records made on demand for tokens that an event named
// before any exec of theirs was seen. Every record is linked to its parent record (the link keeps
// ancestors alive after the cache dropped them) and labelled by the process filter.
//
// Not synchronised: one store belongs to the event manager's executor, which calls it one message
// at a time. The creation hook runs inside the call and must not call back into the store.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/bounded_cache.h"
#include "platform/foundation/date.h"
#include "platform/oslog/logger.h"
#include "platform/security/audit_token.h"
#include "sysext/process/process_filter.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

class ProcessStore {
public:
    static constexpr std::size_t kInactiveCacheLimit = 2000;

    using CreationHook = std::function<void(const std::shared_ptr<ProcessRecord>&)>;
    // The event manager's throttle: true when the new record's exec is to be recorded.
    using ShouldRecord = std::function<bool(const std::shared_ptr<ProcessRecord>&)>;

    // Records take their ids from `recordIDs` (default: random UUIDs).
    explicit ProcessStore(ProcessFilter& processFilter, CreationHook onProcessCreated = {},
                          platform::foundation::Clock clock = platform::foundation::systemClock(),
                          RecordIDSource recordIDs = {});

    // The record of the newly executed image, installed as active under its token and pid. None,
    // with the store unchanged, when the exec lacks a text the record needs (the executable path or
    // the working directory): the event is then dropped.
    std::shared_ptr<ProcessRecord> handleExec(const platform::endpoint_security::es_message_t& message,
                                              const ShouldRecord& shouldRecord);
    void handleFork(const platform::endpoint_security::es_message_t& message);
    // The record of the exiting process, retired with the message's wait status.
    std::shared_ptr<ProcessRecord> handleExit(const platform::endpoint_security::es_message_t& message);

    // The active record of the token, else the cache's, else none.
    std::shared_ptr<ProcessRecord> findProcess(const platform::security::AuditToken& auditToken);
    // The active record of a pid (the latest exec of that pid), or none.
    std::shared_ptr<ProcessRecord> activeProcess(pid_t pid) const;
    std::size_t activeCount() const { return activeByProcessID_.size() + displaced_.size(); }

    // Memory pressure: the cache drops every inactive record (live records keep their ancestors).
    void purgeInactiveCache() { inactiveProcessCache_.purge(); }

private:
    std::shared_ptr<ProcessRecord> findOrCreate(const platform::security::AuditToken& auditToken);
    void retire(const std::shared_ptr<ProcessRecord>& record, std::int32_t exitCode);
    void assignParent(const std::shared_ptr<ProcessRecord>& record, const platform::security::AuditToken& parentToken);
    void updateGroupLeaderPath(ProcessRecord& record) const;

    platform::foundation::BoundedCache<platform::security::AuditToken, std::shared_ptr<ProcessRecord>>
        inactiveProcessCache_{kInactiveCacheLimit};
    // The active records, each found by its token. One index node per record: keyed by pid, as
    // nearly every active record is the only one of its pid. An entry that is not the pid's latest
    // exec any more (`latestOfProcessID` false: its pid's latest record was retired through an
    // older token) is still found by its token. A record whose pid a later exec took under another
    // token (its exit was missed) moves to `displaced_`, where its token still finds it.
    void makeActive(const std::shared_ptr<ProcessRecord>& record);
    void makeInactive(const ProcessRecord& record);
    struct Active {
        std::shared_ptr<ProcessRecord> record;
        bool latestOfProcessID = true;
    };
    std::unordered_map<pid_t, Active> activeByProcessID_;
    std::unordered_map<platform::security::AuditToken, std::shared_ptr<ProcessRecord>> displaced_;
    platform::oslog::Logger logger_{"process-store"};
    CreationHook onProcessCreated_;
    ProcessFilter& processFilter_;
    platform::foundation::Clock clock_;  // stamps end times
    RecordIDSource recordIDs_;
};

}  // namespace tarvelon::sysext
