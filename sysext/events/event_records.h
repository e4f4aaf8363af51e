#pragma once

// The records of the notification events other than process executions and mounts: file
// creation, launch items, logins and terminals, extended attributes, Gatekeeper overrides and
// XProtect findings. Each is built from its endpoint-security message by `make`, which gives no
// record when a text the record requires is missing, and is written as JSON with its keys in a
// fixed order. Required texts are read leniently (ill-formed UTF-8 replaced), optional ones
// strictly (absent when not valid UTF-8); both stop at their first NUL byte. Records that name the
// acting process hold the same shared process record as the process store, so whatever that record
// gains before the export is part of their exported form.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_stream.h"
#include "platform/security/audit_token.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

// How the records' own dates are written: the encoder in use decides (text in export batches, a
// number in dump files).
using DateWriter = std::function<void(platform::foundation::JSONStreamWriter&, platform::foundation::Date)>;

// ISO 8601 in UTC with whole seconds: "2024-03-05T14:07:09Z".
std::string iso8601WholeSeconds(platform::foundation::Date date);
// The export batches' date form: `iso8601WholeSeconds` as a JSON string.
void writeISO8601Date(platform::foundation::JSONStreamWriter& writer, platform::foundation::Date date);

// A message's wall-clock time: seconds plus nanoseconds divided by 10^9 since 1970.
platform::foundation::Date messageTime(const platform::endpoint_security::es_message_t& message);

// ---- file creation ------------------------------------------------------------------------------

struct FileEvent {
    enum class FileAction { created };
    static const char* text(FileAction action);  // "FILE_CREATED"

    struct FileInfo {
        std::string path;
        std::vector<FileAction> actions;
        // "path", "actions", "extension" (of the last component, "" without one), "name".
        void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
    };

    std::shared_ptr<ProcessRecord> processRecord;
    FileInfo fileInfo;
    platform::foundation::Date timestamp;

    // None when no destination path can be formed. A new path is the folder's path, "/" and the
    // name, the folder's path untrimmed: a file created in "/" is "//f".
    static std::optional<FileEvent> make(const platform::endpoint_security::es_event_create_t& event,
                                         const platform::endpoint_security::es_message_t& message,
                                         std::shared_ptr<ProcessRecord> processRecord);
    // The record on its own: "process", "file", "timestamp". In an envelope, "process" and "file"
    // are written by the envelope instead.
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

// ---- launch items -------------------------------------------------------------------------------

enum class BTMItemType { userItem, app, loginItem, agent, daemon, unknown };
// "user_item", "app", "login_item", "agent", "daemon", "unknown".
const char* text(BTMItemType type);
// Values from 5 up are `unknown`.
BTMItemType btmItemType(std::uint32_t value);

struct BTMLaunchItemAddEvent {
    using ItemType = BTMItemType;

    platform::foundation::Date timestamp;
    ItemType itemType = ItemType::unknown;
    std::string itemURL;
    std::optional<std::string> appURL;
    std::optional<std::string> executablePath;
    std::uint32_t uid = 0;
    bool legacy = false;
    bool managed = false;
    std::optional<std::string> instigatingProcessPath;
    std::optional<std::string> appProcessPath;

    static std::optional<BTMLaunchItemAddEvent> make(
        const platform::endpoint_security::es_event_btm_launch_item_add_t& event,
        const platform::endpoint_security::es_message_t& message);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

struct BTMLaunchItemRemoveEvent {
    using ItemType = BTMItemType;

    platform::foundation::Date timestamp;
    ItemType itemType = ItemType::unknown;
    std::string itemURL;
    std::optional<std::string> appURL;
    std::uint32_t uid = 0;
    bool legacy = false;
    bool managed = false;
    std::optional<std::string> instigatingProcessPath;
    std::optional<std::string> appProcessPath;

    static std::optional<BTMLaunchItemRemoveEvent> make(
        const platform::endpoint_security::es_event_btm_launch_item_remove_t& event,
        const platform::endpoint_security::es_message_t& message);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

// ---- logins and terminals -----------------------------------------------------------------------

struct LoginLoginEvent {
    platform::foundation::Date timestamp;
    bool success = false;
    std::optional<std::string> failureMessage;  // only, and then required, when the login failed
    std::string username;
    std::optional<std::uint32_t> uid;

    static std::optional<LoginLoginEvent> make(const platform::endpoint_security::es_event_login_login_t& event,
                                               const platform::endpoint_security::es_message_t& message);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

struct OpenSSHLoginEvent {
    enum class ResultType {
        maxRetries,
        rootDenied,
        authSuccess,
        authFailNone,
        authFailPassword,
        authFailKeyboardInterruption,
        authFailPublicKey,
        authFailHostbasedAuthenticationAsUser,
        authFailGSSAPI,
        authInvalidUser,
        unknown,
    };
    enum class AddressType { none, ipv4, ipv6, named_socket, unknown };
    static const char* text(ResultType type);
    static const char* text(AddressType type);
    // Values past the tables are `unknown`.
    static ResultType resultTypeOf(std::uint32_t value);
    static AddressType addressTypeOf(std::uint32_t value);

    platform::foundation::Date timestamp;
    std::string sourceAddress;
    ResultType resultType = ResultType::unknown;
    AddressType addressType = AddressType::unknown;
    std::string username;
    bool has_uid = false;
    std::optional<std::uint32_t> uid;  // present exactly when has_uid

    static std::optional<OpenSSHLoginEvent> make(const platform::endpoint_security::es_event_openssh_login_t& event,
                                                 const platform::endpoint_security::es_message_t& message);
    // The time stamp comes last in this record.
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

struct PTYGrantEvent {
    platform::foundation::Date timestamp;
    std::int32_t dev = 0;
    std::shared_ptr<ProcessRecord> processRecord;

    static PTYGrantEvent make(const platform::endpoint_security::es_event_pty_grant_t& event,
                              const platform::endpoint_security::es_message_t& message,
                              std::shared_ptr<ProcessRecord> processRecord);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

// ---- extended attributes ------------------------------------------------------------------------

// The fields both extended-attribute records share; the two differ only in their type (and the
// envelope key they travel under).
struct ExtAttrEventFields {
    platform::foundation::Date timestamp;
    std::optional<std::string> targetPath;
    std::string extattr;
    std::shared_ptr<ProcessRecord> processRecord;

    // "timestamp", "target_path" (when present), "extattr", "process".
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

struct DeleteExtAttrEvent : ExtAttrEventFields {
    static std::optional<DeleteExtAttrEvent> make(const platform::endpoint_security::es_event_deleteextattr_t& event,
                                                  const platform::endpoint_security::es_message_t& message,
                                                  std::shared_ptr<ProcessRecord> processRecord);
};

struct SetExtAttrEvent : ExtAttrEventFields {
    static std::optional<SetExtAttrEvent> make(const platform::endpoint_security::es_event_setextattr_t& event,
                                               const platform::endpoint_security::es_message_t& message,
                                               std::shared_ptr<ProcessRecord> processRecord);
};

// ---- Gatekeeper overrides -----------------------------------------------------------------------

struct GatekeeperUserOverrideEvent {
    enum class FileType { file, path, unknown };
    static const char* text(FileType type);

    struct SigningInfo {
        std::string signingId;
        std::string teamId;
        std::string cdHash;  // 40 lower-case hexadecimal digits

        // None when the signing or team identifier text is missing.
        static std::optional<SigningInfo> make(const platform::endpoint_security::es_signed_file_info_t& info);
        void writeJSON(platform::foundation::JSONStreamWriter& writer) const;
    };

    platform::foundation::Date timestamp;
    std::optional<std::string> filePath;
    FileType fileType = FileType::unknown;
    std::optional<std::string> sha256;  // 64 lower-case hexadecimal digits
    std::optional<SigningInfo> signingInfo;
    bool success = true;

    // A file object's path is read strictly (absent when not UTF-8); a path text, for every other
    // file type, is required and read leniently.
    static std::optional<GatekeeperUserOverrideEvent> make(
        const platform::endpoint_security::es_event_gatekeeper_user_override_t& event,
        const platform::endpoint_security::es_message_t& message);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

// ---- XProtect -----------------------------------------------------------------------------------

struct XProtectMalwareDetectedEvent {
    std::shared_ptr<ProcessRecord> processRecord;
    std::string signatureVersion;
    std::string malwareIdentifier;
    std::string incidentIdentifier;
    std::string detectedPath;
    platform::foundation::Date timestamp;

    static std::optional<XProtectMalwareDetectedEvent> make(
        const platform::endpoint_security::es_event_xp_malware_detected_t& event,
        const platform::endpoint_security::es_message_t& message, std::shared_ptr<ProcessRecord> processRecord);
    // The process first and the time stamp last.
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

struct XProtectMalwareRemediatedEvent {
    std::shared_ptr<ProcessRecord> processRecord;
    std::string signatureVersion;
    std::string malwareIdentifier;
    std::string incidentIdentifier;
    std::string actionType;
    bool success = false;
    std::string resultDescription;
    std::string remediatedPath;
    std::optional<platform::security::AuditToken> remediatedProcessAuditToken;
    platform::foundation::Date timestamp;

    static std::optional<XProtectMalwareRemediatedEvent> make(
        const platform::endpoint_security::es_event_xp_malware_remediated_t& event,
        const platform::endpoint_security::es_message_t& message, std::shared_ptr<ProcessRecord> processRecord);
    void writeJSON(platform::foundation::JSONStreamWriter& writer, const DateWriter& writeDate) const;
};

}  // namespace tarvelon::sysext
