#include "sysext/process/process_record.h"

#include <algorithm>
#include <cmath>
#include <forward_list>
#include <unordered_set>
#include <utility>

#include "common/labels/canonical_text.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/uuid.h"
#include "platform/oslog/logger.h"
#include "sysext/process/process_filter.h"
#include "sysext/process/process_info.h"
#include "sysext/support/es_text.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
using platform::foundation::Date;
using platform::foundation::JSONStreamWriter;
using platform::security::AuditToken;

namespace {

const platform::oslog::Logger& logger() {
    static const platform::oslog::Logger instance("process-record");
    return instance;
}

std::string textOrEmpty(const es::es_string_token_t& token) { return requiredText(token).value_or(std::string()); }

// Calls `each` with every non-empty piece of `path` split at "/", in order.
template <class Each>
void forEachPathPiece(std::string_view path, Each each) {
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) each(path.substr(start, end - start));
        start = end + 1;
    }
}

// A digest's hexadecimal text as a member, without a string of its own.
template <std::size_t N>
void writeHexMember(JSONStreamWriter& writer, platform::foundation::JSONKey key,
                    const std::array<std::uint8_t, N>& bytes) {
    char text[2 * N];
    writer.member(key, std::string_view(text, static_cast<std::size_t>(writeHex(bytes, text) - text)));
}

void writeUUID(JSONStreamWriter& writer, std::string_view key, const platform::foundation::UUID& uuid) {
    char text[36];
    uuid.writeUUIDString(text);
    writer.member(key, std::string_view(text, sizeof text));
}

// A message's text as `textOrEmpty` gives it, as a view: of the token's own bytes when they are
// well-formed, else of the decoded copy kept in `decoded`.
std::string_view textView(const es::es_string_token_t& token, std::forward_list<std::string>& decoded) {
    const auto bytes = token.untilNul();
    if (!bytes) return {};
    if (common::isWellFormedUTF8(*bytes)) return *bytes;
    return decoded.emplace_front(decodedLeniently(*bytes));
}

Date dateFrom(const timeval& time) {
    return Date::fromUnixTime(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1'000'000.0);
}

}  // namespace

void writeAuditToken(JSONStreamWriter& writer, const AuditToken& token) {
    writer.beginObject();
    writer.memberInteger("pid", token.pid);
    writer.memberInteger("pidVersion", token.pidVersion);
    writer.memberInteger("asid", token.asid);
    writer.memberInteger("ruid", token.ruid);
    writer.memberInteger("euid", token.euid);
    writer.memberInteger("auid", token.auid);
    writer.memberInteger("rgid", token.rgid);
    writer.memberInteger("egid", token.egid);
    writer.endObject();
}

Date ProcessRecord::distantPast() { return Date{-63114076800.0}; }

std::int64_t millisecondsSince1970(Date date) {
    return static_cast<std::int64_t>(std::trunc(date.timeIntervalSince1970() * 1000.0));
}

std::vector<std::string> base64Texts(const ArgumentList& arguments) {
    std::vector<std::string> texts;
    for (const auto& argument : arguments) {
        if (characterCount(argument, 16) < 16) continue;
        auto decoded = platform::foundation::base64Decode(std::string(argument));
        if (!decoded) continue;
        if (decodedLeniently(*decoded) != *decoded) continue;  // not valid UTF-8
        texts.push_back(std::move(*decoded));
    }
    return texts;
}

ProcessRecord::ProcessRecord(const AuditToken& token, const RecordIDSource& ids)
    : id(ids ? ids() : platform::foundation::UUID::random()), auditToken(token) {
    path = processInfoSource()->executablePath(token.pid).value_or(std::string());
}

// The executable path the system would give for the pid is not looked up: the exec's own replaces it.
ProcessRecord::ProcessRecord(const es::es_process_t& process, const es::es_event_exec_t& exec,
                             const RecordIDSource& ids)
    : id(ids ? ids() : platform::foundation::UUID::random()), auditToken(process.audit_token) {
    update(process);
    arguments = packedArguments(exec);
    envVariables = packedEnvironment(exec);
    path = textOrEmpty(exec.target.executable.path);
    workingDirectory = textOrEmpty(exec.cwd.path);
}

ProcessRecord::~ProcessRecord() {
    // Dropping the parent here would recurse through every ancestor that only this chain holds;
    // walk up instead, detaching each ancestor's own parent before it goes.
    std::shared_ptr<ProcessRecord> ancestor = std::move(parent_);
    while (ancestor && ancestor.use_count() == 1) {
        std::shared_ptr<ProcessRecord> next;
        {
            std::lock_guard lock(ancestor->mutex_);
            next = std::move(ancestor->parent_);
        }
        ancestor = std::move(next);
    }
}

void ProcessRecord::update(const es::es_process_t& process) {
    // The lookup may read the file: done before taking the record's lock.
    const auto subject = CodeSigningHelper::shared().signingSubjectName(process);
    CdHash hash;
    hash.value = process.cdhash;

    std::lock_guard lock(mutex_);
    isFromESEvent = true;
    codesigningFlags = process.codesigning_flags;
    signingID = optionalText(process.signing_id);
    pgid = process.group_id;
    parentAuditToken = process.parent_audit_token;
    originalParentPid = process.original_ppid;
    responsibleAuditToken = process.responsible_audit_token;
    isESClient = process.is_es_client;
    isPlatformBinary = process.is_platform_binary;
    sessionID = process.session_id;
    teamID = optionalText(process.team_id);
    startTime = dateFrom(process.start_time);
    path = textOrEmpty(process.executable.path);
    cdHash = hash;
    subjectName = subject;
    isInteractive = process.tty.has_value();
}

void ProcessRecord::setParent(std::shared_ptr<ProcessRecord> parent) {
    if (parent && (parent.get() == this || parent->auditToken == auditToken)) {
        logger().error("Refusing %{public}s as its own parent", auditToken.description().c_str());
        return;
    }
    std::vector<common::ProcessRule> inherited;
    if (parent) {
        std::lock_guard lock(parent->mutex_);
        for (const auto& rule : parent->matchingLabels) {
            if (rule.propagate()) inherited.push_back(rule);
        }
    }
    std::shared_ptr<ProcessRecord> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(parent_, parent);
        matchingLabels.insert(inherited.begin(), inherited.end());
    }
    if (parent && platform::oslog::isEnabled(platform::oslog::Level::debug)) {
        logger().debug(
            "ProcessRecord %{public}s %{public}s (%{public}s) was assigned parent %{public}s, %{public}s "
            "(%{public}s), tags now %{public}s excl=%{bool}d, parent tags were %{public}s, label count now %ld",
            auditToken.description(), std::string(name()), idString(), parent->auditToken.description(),
            std::string(parent->name()), parent->idString(), tagList(*this), isExcluded(*this), tagList(*parent),
            static_cast<long>(matchingLabels.size()));
    }
}

std::shared_ptr<ProcessRecord> ProcessRecord::parent() const {
    std::lock_guard lock(mutex_);
    return parent_;
}

std::vector<std::string> ProcessRecord::execArguments(const es::es_event_exec_t& exec) {
    std::vector<std::string> out;
    const auto count = es::es_exec_arg_count(exec);
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(textOrEmpty(es::es_exec_arg(exec, i)));
    return out;
}

std::map<std::string, std::string> ProcessRecord::execEnvironment(const es::es_event_exec_t& exec) {
    std::map<std::string, std::string> out;
    std::size_t total = 0;
    const auto count = es::es_exec_env_count(exec);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string entry = textOrEmpty(es::es_exec_env(exec, i));
        const auto equals = entry.find('=');
        if (equals == std::string::npos) continue;
        if (total + entry.size() > kMaxEnvironmentSize) break;
        if (out.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second) total += entry.size();
    }
    return out;
}

ArgumentList ProcessRecord::packedArguments(const es::es_event_exec_t& exec) {
    std::forward_list<std::string> decoded;  // allocates nothing until a text needs decoding
    std::vector<std::string_view> kept;
    const auto count = es::es_exec_arg_count(exec);
    kept.reserve(count);
    // As `truncated`: counting stops at what is left, and a text that reaches the limit ends the list.
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count && total < kMaxCmdlineSize; ++i) {
        const std::string_view text = textView(es::es_exec_arg(exec, i), decoded);
        const std::size_t length = characterCount(text, kMaxCmdlineSize - total);
        if (total + length >= kMaxCmdlineSize) break;
        total += length;
        kept.push_back(text);
    }
    return ArgumentList(kept);
}

std::string ProcessRecord::packedEnvironment(const es::es_event_exec_t& exec) {
    std::forward_list<std::string> decoded;
    struct Entry {
        std::string_view text;  // "NAME=value"
        std::size_t equals;
    };
    std::vector<Entry> entries;
    const auto count = es::es_exec_env_count(exec);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view text = textView(es::es_exec_env(exec, i), decoded);
        const auto equals = text.find('=');
        if (equals != std::string_view::npos) entries.push_back(Entry{text, equals});
    }
    // Which entries are the first of their name: ordered by name, then by position.
    std::vector<std::uint32_t> byName(entries.size());
    for (std::uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
    const auto nameOf = [&entries](std::uint32_t i) { return entries[i].text.substr(0, entries[i].equals); };
    std::stable_sort(byName.begin(), byName.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return nameOf(a) < nameOf(b); });
    std::vector<bool> firstOfName(entries.size(), false);
    for (std::size_t i = 0; i < byName.size(); ++i) {
        firstOfName[byName[i]] = i == 0 || nameOf(byName[i - 1]) != nameOf(byName[i]);
    }
    // As execEnvironment: in order, every entry with "=" is checked against the bound (which only
    // kept entries count towards), and the first of a name is kept.
    std::vector<bool> kept(entries.size(), false);
    std::size_t total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (total + entries[i].text.size() > kMaxEnvironmentSize) break;
        if (firstOfName[i]) {
            kept[i] = true;
            total += entries[i].text.size();
        }
    }
    // As packEnvironment: name order.
    std::string packed;
    packed.reserve(total + entries.size());
    for (const std::uint32_t i : byName) {
        if (!kept[i]) continue;
        packed += entries[i].text;
        packed += '\0';
    }
    packed.shrink_to_fit();
    return packed;
}

std::string ProcessRecord::packEnvironment(const std::map<std::string, std::string>& environment) {
    std::string packed;
    for (const auto& [name, value] : environment) {
        packed += name;
        packed += '=';
        packed += value;
        packed += '\0';
    }
    packed.shrink_to_fit();
    return packed;
}

std::map<std::string, std::string> ProcessRecord::environment() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    const std::string_view packed = *envVariables;
    std::size_t start = 0;
    while (start < packed.size()) {
        const auto end = packed.find('\0', start);
        const std::string_view entry(packed.data() + start, end - start);
        const auto equals = entry.find('=');
        out.emplace(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
        start = end + 1;
    }
    return out;
}

std::string_view ProcessRecord::name() const {
    const std::string_view all = path;
    const auto last = all.find_last_not_of('/');
    if (last == std::string_view::npos) return {};
    const auto slash = all.find_last_of('/', last);
    const auto start = slash == std::string_view::npos ? 0 : slash + 1;
    return all.substr(start, last + 1 - start);
}

std::vector<std::string> ProcessRecord::identityKey() const {
    const auto parentRecord = parent();
    return {std::string(commandLine()), parentRecord ? parentRecord->idString() : "-",
            digests ? hexString(digests->sha256) : "-"};
}

std::vector<common::EDRLabel::Tag> ProcessRecord::tags() const {
    std::vector<common::EDRLabel::Tag> out;
    for (const auto& rule : matchingLabels) {
        const auto& tag = rule.metadata().tag;
        if (!tag) continue;
        bool seen = false;
        for (const auto& known : out) seen = seen || known == *tag;
        if (!seen) out.push_back(*tag);
    }
    return out;
}

std::size_t ProcessRecord::totalParents() const {
    // Chains are short: a cycle is looked for in a list, and in a set only beyond its first few.
    constexpr std::size_t kListed = 32;
    std::vector<const ProcessRecord*> listed{this};
    std::unordered_set<const ProcessRecord*> seen;
    const auto firstVisit = [&](const ProcessRecord* record) {
        if (std::find(listed.begin(), listed.end(), record) != listed.end()) return false;
        if (listed.size() < kListed) {
            listed.push_back(record);
            return true;
        }
        return seen.insert(record).second;
    };
    std::size_t count = 0;
    for (auto ancestor = parent(); ancestor && firstVisit(ancestor.get()); ancestor = ancestor->parent()) ++count;
    return count;
}

void ProcessRecord::writeCore(JSONStreamWriter& w, ProcessJSONMemo* memo) const {
    writeUUID(w, "entity_id", id);
    w.memberInteger("pid", auditToken.pid);
    w.memberInteger("pgid", pgid);
    w.key("process_group_id_path");
    if (groupLeaderPath) {
        w.string(*groupLeaderPath);
    } else {
        w.null();
    }
    w.member("name", name());
    w.memberInteger("args_count", static_cast<std::int64_t>(arguments.size()));
    w.key("args");
    w.beginArray();
    for (const auto argument : arguments) w.string(argument);
    w.endArray();
    w.member("executable", path);
    if (isFromESEvent) {
        w.key("executable_path");
        w.beginArray();
        forEachPathPiece(path, [&w](std::string_view piece) { w.string(piece); });
        w.endArray();
        w.key("code_signature");
        w.beginObject();
        if (signingID) w.member("signing_id", *signingID);
        if (codesigningFlags) {
            w.key("flags");
            w.unsignedInteger(*codesigningFlags);
        }
        w.memberBool("exists", signingID.has_value());
        if (subjectName) w.member("subject_name", *subjectName);
        w.member("team_id", *teamID);
        if (signingID) {
            w.key("valid");
            if (codesigningFlags) {
                w.boolean((*codesigningFlags & 0x1u) != 0);
            } else {
                w.null();
            }
        }
        w.endObject();
    }
    if (executingUser) {
        w.key("user");
        w.beginObject();
        w.key("id");
        w.unsignedInteger(executingUser->id);
        if (executingUser->name) w.member("name", *executingUser->name);
        w.endObject();
    }
    const std::string_view line = commandLine();
    w.member("command_line", line);
    if (arguments.hasCommandDigest()) {
        writeHexMember(w, "cmd_hash", arguments.commandDigest());
    } else {
        w.member("cmd_hash", kUnableToGetHash);
    }
    w.memberInteger("command_length", static_cast<std::int64_t>(characterCount(line)));
    w.key("audit_token");
    writeAuditToken(w, auditToken);
    w.memberInteger("host_started_at", millisecondsSince1970(startTime));
    if (endTime) w.memberInteger("host_terminated_at", millisecondsSince1970(*endTime));
    w.memberInteger("exit_code", exitCode.value_or(-1));
    w.key("hash");
    w.beginObject();
    if (cdHash) writeHexMember(w, "cdhash", cdHash->value);
    if (digests) {
        writeHexMember(w, "sha256", digests->sha256);
        writeHexMember(w, "sha1", digests->sha1);
    }
    w.endObject();
    w.memberBool("is_platform_binary", isPlatformBinary);
    if (isInteractive) w.memberBool("interactive", *isInteractive);
    if (machoInfo) {
        if (!memo) {
            w.key("macho");
            machoInfo->writeJSON(w);
            return;
        }
        auto& written = memo->machOInfos_[machoInfo.get()];
        if (!written.key) {
            written.key = machoInfo;
            {
                JSONStreamWriter member(written.member, w.escapesSlashes());
                member.beginObject();
                member.key("macho");
                machoInfo->writeJSON(member);
                member.endObject();
            }
            written.member = written.member.substr(1, written.member.size() - 2);
        }
        w.writtenMember(written.member);
    }
}

void ProcessRecord::writeParentChain(const ProcessRecord& record, JSONStreamWriter& w, int depth,
                                     ProcessJSONMemo* memo) {
    w.key("parent");
    w.beginObject();
    std::shared_ptr<ProcessRecord> next;
    {
        std::lock_guard lock(record.mutex_);
        record.writeCore(w, memo);
        next = record.parent_;
    }
    if (depth - 1 > 0 && next) writeParentChain(*next, w, depth - 1, memo);
    w.endObject();
}

void ProcessRecord::writeParentMember(const std::shared_ptr<ProcessRecord>& parent, JSONStreamWriter& w,
                                      ProcessJSONMemo* memo) {
    if (!memo) {
        writeParentChain(*parent, w, 5, nullptr);
        return;
    }
    // Written once per document, as the first child met it.
    auto& written = memo->parentChains_[parent.get()];
    if (!written.key) {
        written.key = parent;
        {
            JSONStreamWriter member(written.member, w.escapesSlashes());
            member.beginObject();
            writeParentChain(*parent, member, 5, memo);
            member.endObject();
        }
        written.member = written.member.substr(1, written.member.size() - 2);
    }
    w.writtenMember(written.member);
}

void ProcessRecord::writeJSON(JSONStreamWriter& w, ProcessJSONMemo* memo) const {
    const auto parentRecord = parent();
    const std::size_t parents = totalParents();

    std::unique_lock lock(mutex_);
    w.beginObject();
    writeCore(w, memo);
    w.memberInteger("total_parents", static_cast<std::int64_t>(parents));
    const auto texts = base64Texts(arguments);
    w.memberBool("b64", !texts.empty());
    std::string cleartext;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) cleartext += ' ';
        cleartext += texts[i];
    }
    w.member("cleartext", cleartext);
    if (parentRecord) {
        writeUUID(w, "creator_guid", parentRecord->id);
    } else {
        w.member("creator_guid", "UNKNOWN");
    }
    w.key("creator_pid");
    std::optional<pid_t> creator;
    if (parentAuditToken) {
        creator = parentAuditToken->pid;
    } else {
        creator = processInfoSource()->parentPid(auditToken.pid);
    }
    if (creator) {
        w.integer(*creator);
    } else {
        w.null();
    }
    if (originalParentPid) w.memberInteger("original_ppid", *originalParentPid);
    if (workingDirectory) w.member("working_directory", *workingDirectory);
    if (parentRecord) {
        // Ancestors take their own locks; a malformed cycle may lead back to this record.
        lock.unlock();
        writeParentMember(parentRecord, w, memo);
        lock.lock();
    }
    w.memberInteger("rep_count", processesWithSameCommandLineCount);
    w.memberInteger("run_count", static_cast<std::int64_t>(identicalProcesses.size()) + 1);
    w.key("run_list");
    w.beginArray();
    for (const auto& run : identicalProcesses) {
        w.beginObject();
        writeUUID(w, "guid", run.id);
        w.memberInteger("pid", run.pid);
        w.memberInteger("start", millisecondsSince1970(run.startTime));
        if (run.endTime) w.memberInteger("end", millisecondsSince1970(*run.endTime));
        w.endObject();
    }
    w.endArray();
    if (responsibleAuditToken) {
        w.key("responsible");
        writeAuditToken(w, *responsibleAuditToken);
    }
    w.memberInteger("session_id", 1);
    w.member("sign_level", "unchecked");
    w.key("pe");
    w.beginObject();
    w.endObject();
    w.endObject();
}

std::string ProcessRecord::jsonText(bool escapeSlashes) const {
    std::string out;
    JSONStreamWriter writer(out, escapeSlashes);
    writeJSON(writer);
    return out;
}

}  // namespace tarvelon::sysext
