#pragma once

// One tracked process image: who it is, what it runs, how it is signed, where it came from, how it
// ended, which label rules it matched, and the enrichment that arrives before export. Records are
// shared: the process store, queued events and child records (through `parent`) hold the same
// object. Writers (the event manager's executor) and the export's JSON writer take `mutex()`
// around what they touch, so a record is never written torn.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/labels/label_rule.h"
#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_stream.h"
#include "platform/foundation/uuid.h"
#include "platform/security/audit_token.h"
#include "sysext/process/argument_list.h"
#include "sysext/process/code_signing_helper.h"
#include "sysext/process/label_set.h"
#include "sysext/process/macho_info.h"
#include "sysext/support/compact_text.h"
#include "sysext/support/rare_list.h"
#include "sysext/support/small_mutex.h"

namespace tarvelon::sysext {

// Ids of new process records; tests make them exact.
using RecordIDSource = std::function<platform::foundation::UUID()>;

class ProcessRecord;

// What one document has written of its processes' parent chains and Mach-O summaries, reused for
// the rest of it: the records of a batch share few ancestors and executables, whose JSON would
// otherwise be written again for each of them. Belongs to one writer (the same settings for every
// piece) and keeps what it keys on alive, so no key is freed and reused while it lives.
class ProcessJSONMemo {
public:
    ProcessJSONMemo() = default;
    ProcessJSONMemo(const ProcessJSONMemo&) = delete;
    ProcessJSONMemo& operator=(const ProcessJSONMemo&) = delete;

private:
    friend class ProcessRecord;
    template <class Key>
    struct Written {
        std::shared_ptr<const Key> key;
        std::string member;  // "key":value
    };
    std::unordered_map<const ProcessRecord*, Written<ProcessRecord>> parentChains_;
    std::unordered_map<const MachOInfo*, Written<MachOInfo>> machOInfos_;
};

class ProcessRecord {
public:
    static constexpr std::size_t kMaxCmdlineSize = 32000;
    // The environment is kept only for completeness (nothing reads it); a hostile exec must not
    // make every record hold megabytes, so entries stop once their texts reach this total.
    static constexpr std::size_t kMaxEnvironmentSize = 32000;

    using CdHash = sysext::CdHash;

    struct Minimized {
        platform::foundation::UUID id;
        pid_t pid = 0;
        platform::foundation::Date startTime;
        std::optional<platform::foundation::Date> endTime;
    };

    struct User {
        std::uint32_t id = 0;
        CompactText name;
    };

    struct Digests {
        std::array<std::uint8_t, 32> sha256{};
        std::array<std::uint8_t, 20> sha1{};
    };

    // The platform's distant-past date (year 1), the start of a record never filled.
    static platform::foundation::Date distantPast();

    // A process known only by its token; its path is the pid's executable path when visible. The
    // record's id comes from `ids` (default: a random UUID).
    explicit ProcessRecord(const platform::security::AuditToken& auditToken, const RecordIDSource& ids = {});
    // The newly executed image of an exec event.
    ProcessRecord(const platform::endpoint_security::es_process_t& process,
                  const platform::endpoint_security::es_event_exec_t& exec, const RecordIDSource& ids = {});
    // Releases the chain of ancestors that nothing else holds in a loop, never recursively.
    ~ProcessRecord();

    ProcessRecord(const ProcessRecord&) = delete;
    ProcessRecord& operator=(const ProcessRecord&) = delete;

    // Fills the record from an endpoint-security process description.
    void update(const platform::endpoint_security::es_process_t& process);

    // Links the parent record and gives this record the parent's propagating labels. A record
    // never becomes its own parent (same object or same token): such a link is ignored.
    void setParent(std::shared_ptr<ProcessRecord> parent);
    std::shared_ptr<ProcessRecord> parent() const;

    static std::vector<std::string> execArguments(const platform::endpoint_security::es_event_exec_t& exec);
    // The arguments a record keeps: execArguments cut at kMaxCmdlineSize characters (`truncated`),
    // packed, without a list of copies in between.
    static ArgumentList packedArguments(const platform::endpoint_security::es_event_exec_t& exec);
    // The environment a record keeps: packEnvironment(execEnvironment(exec)), without the map.
    static std::string packedEnvironment(const platform::endpoint_security::es_event_exec_t& exec);
    // "NAME=value" entries; entries without "=" are skipped, the first of a name wins, and entries
    // stop once the kept texts reach kMaxEnvironmentSize bytes.
    static std::map<std::string, std::string> execEnvironment(const platform::endpoint_security::es_event_exec_t& exec);

    // The last non-empty piece of `path` split at "/"; empty when there is none. A view into `path`,
    // found without splitting it.
    std::string_view name() const;
    // `arguments` joined by single blanks.
    std::string_view commandLine() const { return arguments.commandLine(); }
    // {commandLine, parent id or "-", SHA-256 hex of `digests` or "-"}.
    std::vector<std::string> identityKey() const;
    // The distinct tags of the matching rules that carry one.
    std::vector<common::EDRLabel::Tag> tags() const;
    // Number of records on the parent chain; a cycle stops the count at the first repeated record.
    std::size_t totalParents() const;

    // The process object of an exported event, with five nested ancestors. With a memo, ancestors
    // and summaries the document has written already are copied from it.
    void writeJSON(platform::foundation::JSONStreamWriter& writer, ProcessJSONMemo* memo = nullptr) const;
    std::string jsonText(bool escapeSlashes = true) const;

    SmallMutex& mutex() const { return mutex_; }

    // The id in its exported form (upper-case canonical UUID text).
    std::string idString() const { return id.uuidString(); }

    // Members are grouped by alignment (eight, four, then one byte): thousands of records are
    // tracked at once, and the grouping keeps padding out of each.
    const platform::foundation::UUID id;
    const platform::security::AuditToken auditToken;

    platform::foundation::Date startTime = distantPast();
    std::optional<platform::foundation::Date> endTime;
    ArgumentList arguments;
    // name=value pairs packed in one string with NUL separators: compact, bounded and read by
    // nothing on the event path; `environment()` unpacks it.
    CompactText envVariables;
    CompactString path;
    CompactText groupLeaderPath;
    CompactText signingID;
    CompactText subjectName;
    CompactText teamID;
    CompactText workingDirectory;
    std::int64_t processesWithSameCommandLineCount = 0;
    // Few records ever fold others in: a pointer until the first.
    RareList<Minimized> identicalProcesses;
    // Shared with the hasher's cache: processes of one executable hold one copy.
    std::shared_ptr<const Digests> digests;
    // Shared with the parser's cache: processes of one executable hold one summary.
    std::shared_ptr<const MachOInfo> machoInfo;
    LabelSet matchingLabels;
    std::optional<User> executingUser;

    pid_t pgid = -1;
    std::optional<pid_t> originalParentPid;
    std::optional<std::int32_t> exitCode;
    std::optional<std::uint32_t> codesigningFlags;
    std::optional<platform::security::AuditToken> parentAuditToken;
    std::optional<platform::security::AuditToken> responsibleAuditToken;
    std::optional<pid_t> sessionID;

    std::optional<CdHash> cdHash;
    std::optional<bool> isInteractive;
    bool isFromESEvent = false;
    bool isESClient = false;
    bool isPlatformBinary = false;
    bool isThrottled = false;
    bool isForkedChild = false;

    std::map<std::string, std::string> environment() const;
    static std::string packEnvironment(const std::map<std::string, std::string>& environment);

private:
    void writeCore(platform::foundation::JSONStreamWriter& writer, ProcessJSONMemo* memo) const;
    static void writeParentChain(const ProcessRecord& record, platform::foundation::JSONStreamWriter& writer, int depth,
                                 ProcessJSONMemo* memo);
    // "parent": the chain of five from `parent`, from the memo when it has written it.
    static void writeParentMember(const std::shared_ptr<ProcessRecord>& parent,
                                  platform::foundation::JSONStreamWriter& writer, ProcessJSONMemo* memo);

    mutable SmallMutex mutex_;
    std::shared_ptr<ProcessRecord> parent_;
};

// An audit token's keyed form: "pid", "pidVersion", "asid", "ruid", "euid", "auid", "rgid", "egid".
void writeAuditToken(platform::foundation::JSONStreamWriter& writer, const platform::security::AuditToken& token);

// Milliseconds since 1970, truncated toward zero.
std::int64_t millisecondsSince1970(platform::foundation::Date date);

// The Base64 scan of the exported process object: the texts that arguments of 16 or more
// characters decode to, when they are standard padded Base64 of valid UTF-8.
std::vector<std::string> base64Texts(const ArgumentList& arguments);

}  // namespace tarvelon::sysext
