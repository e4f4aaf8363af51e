#include "sysext/events/event_records.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "platform/foundation/url.h"
#include "sysext/support/es_text.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using fnd::JSONStreamWriter;

namespace {

void writeOptional(JSONStreamWriter& writer, std::string_view key, const std::optional<std::string>& text) {
    if (text) writer.member(key, *text);
}

void writeProcess(JSONStreamWriter& writer, const std::shared_ptr<ProcessRecord>& record) {
    writer.key("process");
    if (record) {
        record->writeJSON(writer);
    } else {
        writer.null();  // never built so: every producer hands in a record
    }
}

// The executable path of a process the event names, when it names one: none for no process,
// a missing path of a present process fails the record.
struct ProcessPath {
    bool ok = true;
    std::optional<std::string> path;
};

ProcessPath processPath(const std::optional<es::es_process_t>& process) {
    if (!process) return {};
    auto path = requiredText(process->executable.path);
    if (!path) return {false, std::nullopt};
    return {true, std::move(path)};
}

template <class Record, class Event>
std::optional<Record> extAttrRecord(const Event& event, const es::es_message_t& message,
                                    std::shared_ptr<ProcessRecord> processRecord) {
    auto extattr = requiredText(event.extattr);
    if (!extattr) return std::nullopt;
    Record record;
    record.timestamp = messageTime(message);
    record.targetPath = optionalText(event.target.path);
    record.extattr = std::move(*extattr);
    record.processRecord = std::move(processRecord);
    return record;
}

// The fields both launch-item records share; `executablePath` is the add record's alone.
template <class Record, class Event>
std::optional<Record> launchItemRecord(const Event& event, const es::es_message_t& message) {
    auto itemURL = requiredText(event.item.item_url);
    const auto instigator = processPath(event.instigator);
    const auto app = processPath(event.app);
    if (!itemURL || !instigator.ok || !app.ok) return std::nullopt;
    Record record;
    record.timestamp = messageTime(message);
    record.itemType = btmItemType(event.item.item_type);
    record.itemURL = std::move(*itemURL);
    record.appURL = optionalText(event.item.app_url);
    record.uid = event.item.uid;
    record.legacy = event.item.legacy;
    record.managed = event.item.managed;
    record.instigatingProcessPath = instigator.path;
    record.appProcessPath = app.path;
    return record;
}

template <class Record>
void writeLaunchItemStart(JSONStreamWriter& writer, const Record& record, const DateWriter& writeDate) {
    writer.key("timestamp");
    writeDate(writer, record.timestamp);
    writer.member("item_type", text(record.itemType));
    writer.member("item_url", record.itemURL);
    writeOptional(writer, "app_url", record.appURL);
}

template <class Record>
void writeLaunchItemEnd(JSONStreamWriter& writer, const Record& record) {
    writer.key("uid");
    writer.unsignedInteger(record.uid);
    writer.memberBool("legacy", record.legacy);
    writer.memberBool("managed", record.managed);
    writeOptional(writer, "instigating_process_path", record.instigatingProcessPath);
    writeOptional(writer, "app_process_path", record.appProcessPath);
}

}  // namespace

std::string iso8601WholeSeconds(fnd::Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void writeISO8601Date(JSONStreamWriter& writer, fnd::Date date) { writer.string(iso8601WholeSeconds(date)); }

fnd::Date messageTime(const es::es_message_t& message) {
    return fnd::Date::fromUnixTime(static_cast<double>(message.time.tv_sec) +
                                   static_cast<double>(message.time.tv_nsec) / 1'000'000'000.0);
}

// ---- file creation ------------------------------------------------------------------------------

const char* FileEvent::text(FileAction) { return "FILE_CREATED"; }

void FileEvent::FileInfo::writeJSON(JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.member("path", path);
    writer.key("actions");
    writer.beginArray();
    for (const auto action : actions) writer.string(FileEvent::text(action));
    writer.endArray();
    writer.member("extension", fnd::pathExtension(path));
    writer.member("name", fnd::lastPathComponent(path));
    writer.endObject();
}

std::optional<FileEvent> FileEvent::make(const es::es_event_create_t& event, const es::es_message_t& message,
                                         std::shared_ptr<ProcessRecord> processRecord) {
    std::optional<std::string> path;
    if (event.destination_type == es::ES_DESTINATION_TYPE_NEW_PATH) {
        path = joinedPath(event.destination.new_path.dir, event.destination.new_path.filename);
    } else {
        path = optionalText(event.destination.existing_file.path);
    }
    if (!path) return std::nullopt;
    return FileEvent{std::move(processRecord), FileInfo{std::move(*path), {FileAction::created}}, messageTime(message)};
}

void FileEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writeProcess(writer, processRecord);
    writer.key("file");
    fileInfo.writeJSON(writer);
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.endObject();
}

// ---- launch items -------------------------------------------------------------------------------

const char* text(BTMItemType type) {
    switch (type) {
        case BTMItemType::userItem:
            return "user_item";
        case BTMItemType::app:
            return "app";
        case BTMItemType::loginItem:
            return "login_item";
        case BTMItemType::agent:
            return "agent";
        case BTMItemType::daemon:
            return "daemon";
        case BTMItemType::unknown:
            break;
    }
    return "unknown";
}

BTMItemType btmItemType(std::uint32_t value) {
    return value <= 4 ? static_cast<BTMItemType>(value) : BTMItemType::unknown;
}

std::optional<BTMLaunchItemAddEvent> BTMLaunchItemAddEvent::make(const es::es_event_btm_launch_item_add_t& event,
                                                                 const es::es_message_t& message) {
    auto record = launchItemRecord<BTMLaunchItemAddEvent>(event, message);
    if (record) record->executablePath = optionalText(event.executable_path);
    return record;
}

void BTMLaunchItemAddEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writeLaunchItemStart(writer, *this, writeDate);
    writeOptional(writer, "executable_path", executablePath);
    writeLaunchItemEnd(writer, *this);
    writer.endObject();
}

std::optional<BTMLaunchItemRemoveEvent> BTMLaunchItemRemoveEvent::make(
    const es::es_event_btm_launch_item_remove_t& event, const es::es_message_t& message) {
    return launchItemRecord<BTMLaunchItemRemoveEvent>(event, message);
}

void BTMLaunchItemRemoveEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writeLaunchItemStart(writer, *this, writeDate);
    writeLaunchItemEnd(writer, *this);
    writer.endObject();
}

// ---- logins and terminals -----------------------------------------------------------------------

std::optional<LoginLoginEvent> LoginLoginEvent::make(const es::es_event_login_login_t& event,
                                                     const es::es_message_t& message) {
    LoginLoginEvent record;
    record.timestamp = messageTime(message);
    record.success = event.success;
    if (!event.success) {
        record.failureMessage = requiredText(event.failure_message);
        if (!record.failureMessage) return std::nullopt;
    }
    auto username = requiredText(event.username);
    if (!username) return std::nullopt;
    record.username = std::move(*username);
    if (event.has_uid) record.uid = event.uid.uid;
    return record;
}

void LoginLoginEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.memberBool("success", success);
    writeOptional(writer, "failure_message", failureMessage);
    writer.member("username", username);
    if (uid) {
        writer.key("uid");
        writer.unsignedInteger(*uid);
    }
    writer.endObject();
}

const char* OpenSSHLoginEvent::text(ResultType type) {
    switch (type) {
        case ResultType::maxRetries:
            return "exceeded_max_tries";
        case ResultType::rootDenied:
            return "root_denied";
        case ResultType::authSuccess:
            return "success";
        case ResultType::authFailNone:
            return "fail_none";
        case ResultType::authFailPassword:
            return "fail_password";
        case ResultType::authFailKeyboardInterruption:
            return "fail_keyboard_interruption";
        case ResultType::authFailPublicKey:
            return "fail_public_key";
        case ResultType::authFailHostbasedAuthenticationAsUser:
            return "fail_hostbased_authentication_as_user";
        case ResultType::authFailGSSAPI:
            return "fail_gssapi";
        case ResultType::authInvalidUser:
            return "invalid_user";
        case ResultType::unknown:
            break;
    }
    return "unknown";
}

const char* OpenSSHLoginEvent::text(AddressType type) {
    switch (type) {
        case AddressType::none:
            return "none";
        case AddressType::ipv4:
            return "ipv4";
        case AddressType::ipv6:
            return "ipv6";
        case AddressType::named_socket:
            return "named-unix-socket";
        case AddressType::unknown:
            break;
    }
    return "unknown";
}

OpenSSHLoginEvent::ResultType OpenSSHLoginEvent::resultTypeOf(std::uint32_t value) {
    return value <= 9 ? static_cast<ResultType>(value) : ResultType::unknown;
}

OpenSSHLoginEvent::AddressType OpenSSHLoginEvent::addressTypeOf(std::uint32_t value) {
    return value <= 3 ? static_cast<AddressType>(value) : AddressType::unknown;
}

std::optional<OpenSSHLoginEvent> OpenSSHLoginEvent::make(const es::es_event_openssh_login_t& event,
                                                         const es::es_message_t& message) {
    auto sourceAddress = requiredText(event.source_address);
    auto username = requiredText(event.username);
    if (!sourceAddress || !username) return std::nullopt;
    OpenSSHLoginEvent record;
    record.timestamp = messageTime(message);
    record.sourceAddress = std::move(*sourceAddress);
    record.resultType = resultTypeOf(event.result_type);
    record.addressType = addressTypeOf(event.source_address_type);
    record.username = std::move(*username);
    record.has_uid = event.has_uid;
    if (event.has_uid) record.uid = event.uid.uid;
    return record;
}

void OpenSSHLoginEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.member("source_address", sourceAddress);
    writer.member("username", username);
    writer.member("result_type", text(resultType));
    writer.member("address_type", text(addressType));
    writer.memberBool("has_uid", has_uid);
    if (uid) {
        writer.key("uid");
        writer.unsignedInteger(*uid);
    }
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.endObject();
}

PTYGrantEvent PTYGrantEvent::make(const es::es_event_pty_grant_t& event, const es::es_message_t& message,
                                  std::shared_ptr<ProcessRecord> processRecord) {
    // The platform's device numbers are 32-bit; the stand-in's wider type carries the same value.
    return PTYGrantEvent{messageTime(message), static_cast<std::int32_t>(event.dev), std::move(processRecord)};
}

void PTYGrantEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.memberInteger("dev", dev);
    writeProcess(writer, processRecord);
    writer.endObject();
}

// ---- extended attributes ------------------------------------------------------------------------

void ExtAttrEventFields::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writeOptional(writer, "target_path", targetPath);
    writer.member("extattr", extattr);
    writeProcess(writer, processRecord);
    writer.endObject();
}

std::optional<DeleteExtAttrEvent> DeleteExtAttrEvent::make(const es::es_event_deleteextattr_t& event,
                                                           const es::es_message_t& message,
                                                           std::shared_ptr<ProcessRecord> processRecord) {
    return extAttrRecord<DeleteExtAttrEvent>(event, message, std::move(processRecord));
}

std::optional<SetExtAttrEvent> SetExtAttrEvent::make(const es::es_event_setextattr_t& event,
                                                     const es::es_message_t& message,
                                                     std::shared_ptr<ProcessRecord> processRecord) {
    return extAttrRecord<SetExtAttrEvent>(event, message, std::move(processRecord));
}

// ---- Gatekeeper overrides -----------------------------------------------------------------------

const char* GatekeeperUserOverrideEvent::text(FileType type) {
    switch (type) {
        case FileType::file:
            return "file";
        case FileType::path:
            return "path";
        case FileType::unknown:
            break;
    }
    return "unknown";
}

std::optional<GatekeeperUserOverrideEvent::SigningInfo> GatekeeperUserOverrideEvent::SigningInfo::make(
    const es::es_signed_file_info_t& info) {
    auto signingId = requiredText(info.signing_id);
    auto teamId = requiredText(info.team_id);
    if (!signingId || !teamId) return std::nullopt;
    return SigningInfo{std::move(*signingId), std::move(*teamId), hexString(info.cdhash)};
}

void GatekeeperUserOverrideEvent::SigningInfo::writeJSON(JSONStreamWriter& writer) const {
    writer.beginObject();
    writer.member("signing_id", signingId);
    writer.member("team_id", teamId);
    writer.member("cdhash", cdHash);
    writer.endObject();
}

std::optional<GatekeeperUserOverrideEvent> GatekeeperUserOverrideEvent::make(
    const es::es_event_gatekeeper_user_override_t& event, const es::es_message_t& message) {
    GatekeeperUserOverrideEvent record;
    record.success = true;
    record.timestamp = messageTime(message);
    if (event.file_type == 1) {
        record.filePath = optionalText(event.file.file.path);
        record.fileType = FileType::file;
    } else {
        record.filePath = requiredText(event.file.file_path);
        if (!record.filePath) return std::nullopt;
        record.fileType = event.file_type == 0 ? FileType::path : FileType::unknown;
    }
    if (event.sha256) record.sha256 = hexString(*event.sha256);
    if (event.signing_info) {
        record.signingInfo = SigningInfo::make(*event.signing_info);
        if (!record.signingInfo) return std::nullopt;
    }
    return record;
}

void GatekeeperUserOverrideEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writeOptional(writer, "file_path", filePath);
    writer.member("file_type", text(fileType));
    writeOptional(writer, "sha256", sha256);
    if (signingInfo) {
        writer.key("signing_info");
        signingInfo->writeJSON(writer);
    }
    writer.memberBool("success", success);
    writer.endObject();
}

// ---- XProtect -----------------------------------------------------------------------------------

std::optional<XProtectMalwareDetectedEvent> XProtectMalwareDetectedEvent::make(
    const es::es_event_xp_malware_detected_t& event, const es::es_message_t& message,
    std::shared_ptr<ProcessRecord> processRecord) {
    auto signatureVersion = requiredText(event.signature_version);
    auto malwareIdentifier = requiredText(event.malware_identifier);
    auto incidentIdentifier = requiredText(event.incident_identifier);
    auto detectedPath = requiredText(event.detected_path);
    if (!signatureVersion || !malwareIdentifier || !incidentIdentifier || !detectedPath) return std::nullopt;
    return XProtectMalwareDetectedEvent{std::move(processRecord),      std::move(*signatureVersion),
                                        std::move(*malwareIdentifier), std::move(*incidentIdentifier),
                                        std::move(*detectedPath),      messageTime(message)};
}

void XProtectMalwareDetectedEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writeProcess(writer, processRecord);
    writer.member("signature_version", signatureVersion);
    writer.member("malware_identifier", malwareIdentifier);
    writer.member("incident_identifier", incidentIdentifier);
    writer.member("detected_path", detectedPath);
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.endObject();
}

std::optional<XProtectMalwareRemediatedEvent> XProtectMalwareRemediatedEvent::make(
    const es::es_event_xp_malware_remediated_t& event, const es::es_message_t& message,
    std::shared_ptr<ProcessRecord> processRecord) {
    auto signatureVersion = requiredText(event.signature_version);
    auto malwareIdentifier = requiredText(event.malware_identifier);
    auto incidentIdentifier = requiredText(event.incident_identifier);
    auto actionType = requiredText(event.action_type);
    auto resultDescription = requiredText(event.result_description);
    auto remediatedPath = requiredText(event.remediated_path);
    if (!signatureVersion || !malwareIdentifier || !incidentIdentifier || !actionType || !resultDescription ||
        !remediatedPath) {
        return std::nullopt;
    }
    XProtectMalwareRemediatedEvent record;
    record.processRecord = std::move(processRecord);
    record.signatureVersion = std::move(*signatureVersion);
    record.malwareIdentifier = std::move(*malwareIdentifier);
    record.incidentIdentifier = std::move(*incidentIdentifier);
    record.actionType = std::move(*actionType);
    record.success = event.success;
    record.resultDescription = std::move(*resultDescription);
    record.remediatedPath = std::move(*remediatedPath);
    record.remediatedProcessAuditToken = event.remediated_process_audit_token;
    record.timestamp = messageTime(message);
    return record;
}

void XProtectMalwareRemediatedEvent::writeJSON(JSONStreamWriter& writer, const DateWriter& writeDate) const {
    writer.beginObject();
    writeProcess(writer, processRecord);
    writer.member("signature_version", signatureVersion);
    writer.member("malware_identifier", malwareIdentifier);
    writer.member("incident_identifier", incidentIdentifier);
    writer.member("action_type", actionType);
    writer.memberBool("success", success);
    writer.member("result_description", resultDescription);
    writer.member("remediated_path", remediatedPath);
    if (remediatedProcessAuditToken) {
        writer.key("remediated_process_audit_token");
        writeAuditToken(writer, *remediatedProcessAuditToken);
    }
    writer.key("timestamp");
    writeDate(writer, timestamp);
    writer.endObject();
}

}  // namespace tarvelon::sysext
