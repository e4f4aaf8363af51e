#pragma once

// Endpoint-security messages, standing in for the platform's C interface: the subset of its types
// that the system extension reads, under the platform's names and numbers. Values own their data
// (the platform hands out pointers into one message buffer); a text token may still be null, and
// its bytes may hold anything, ill-formed UTF-8 and NUL bytes included, as the platform's may.
// Readers take a text up to its first NUL byte.

#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/security/audit_token.h"

namespace tarvelon::platform::endpoint_security {

using audit_token_t = security::AuditToken;

// Event types; a value outside this list is still a valid message type (the client drops it).
enum es_event_type_t : std::uint32_t {
    ES_EVENT_TYPE_AUTH_OPEN = 1,
    ES_EVENT_TYPE_AUTH_RENAME = 6,
    ES_EVENT_TYPE_AUTH_UNLINK = 8,
    ES_EVENT_TYPE_NOTIFY_EXEC = 9,
    ES_EVENT_TYPE_NOTIFY_FORK = 11,
    ES_EVENT_TYPE_NOTIFY_CREATE = 13,
    ES_EVENT_TYPE_NOTIFY_EXIT = 15,
    ES_EVENT_TYPE_NOTIFY_MOUNT = 22,
    ES_EVENT_TYPE_NOTIFY_SETEXTATTR = 27,
    ES_EVENT_TYPE_AUTH_TRUNCATE = 40,
    ES_EVENT_TYPE_AUTH_LINK = 42,
    ES_EVENT_TYPE_AUTH_CREATE = 44,
    ES_EVENT_TYPE_NOTIFY_DELETEEXTATTR = 70,
    ES_EVENT_TYPE_AUTH_EXCHANGEDATA = 80,
    ES_EVENT_TYPE_NOTIFY_PTY_GRANT = 83,
    ES_EVENT_TYPE_AUTH_COPYFILE = 109,
    ES_EVENT_TYPE_NOTIFY_XP_MALWARE_DETECTED = 112,
    ES_EVENT_TYPE_NOTIFY_XP_MALWARE_REMEDIATED = 113,
    ES_EVENT_TYPE_NOTIFY_OPENSSH_LOGIN = 120,
    ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN = 122,
    ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_ADD = 124,
    ES_EVENT_TYPE_NOTIFY_BTM_LAUNCH_ITEM_REMOVE = 125,
    ES_EVENT_TYPE_NOTIFY_GATEKEEPER_USER_OVERRIDE = 146,
};

enum es_action_type_t : std::uint32_t { ES_ACTION_TYPE_AUTH = 0, ES_ACTION_TYPE_NOTIFY = 1 };

enum es_new_client_result_t : std::uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};

enum es_return_t : std::uint32_t { ES_RETURN_SUCCESS = 0, ES_RETURN_ERROR = 1 };

enum es_respond_result_t : std::uint32_t {
    ES_RESPOND_RESULT_SUCCESS = 0,
    ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_RESPOND_RESULT_ERR_INTERNAL = 2,
    ES_RESPOND_RESULT_NOT_FOUND = 3,
    ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE = 4,
    ES_RESPOND_RESULT_ERR_EVENT_TYPE = 5,
};

enum es_clear_cache_result_t : std::uint32_t {
    ES_CLEAR_CACHE_RESULT_SUCCESS = 0,
    ES_CLEAR_CACHE_RESULT_ERR_INTERNAL = 1,
    ES_CLEAR_CACHE_RESULT_ERR_THROTTLE = 2,
};

enum es_auth_result_t : std::uint32_t { ES_AUTH_RESULT_ALLOW = 0, ES_AUTH_RESULT_DENY = 1 };

enum es_mute_path_type_t : std::uint32_t {
    ES_MUTE_PATH_TYPE_PREFIX = 0,
    ES_MUTE_PATH_TYPE_LITERAL = 1,
    ES_MUTE_PATH_TYPE_TARGET_PREFIX = 2,
    ES_MUTE_PATH_TYPE_TARGET_LITERAL = 3,
};

enum es_mute_inversion_type_t : std::uint32_t {
    ES_MUTE_INVERSION_TYPE_PROCESS = 0,
    ES_MUTE_INVERSION_TYPE_PATH = 1,
    ES_MUTE_INVERSION_TYPE_TARGET_PATH = 2,
};

enum es_destination_type_t : std::uint32_t { ES_DESTINATION_TYPE_EXISTING_FILE = 0, ES_DESTINATION_TYPE_NEW_PATH = 1 };

// A text as the platform hands it out: a pointer (null: `data` is none) and bytes.
struct es_string_token_t {
    std::optional<std::string> data;

    static es_string_token_t null() { return {}; }
    static es_string_token_t text(std::string bytes) { return {std::move(bytes)}; }
    std::size_t length() const { return data ? data->size() : 0; }
    // The bytes up to the first NUL, none for a null token.
    std::optional<std::string_view> untilNul() const;
};

struct es_file_t {
    es_string_token_t path;
    bool path_truncated = false;
};

struct es_process_t {
    audit_token_t audit_token;
    pid_t ppid = 0;
    pid_t original_ppid = 0;
    pid_t group_id = 0;
    pid_t session_id = 0;
    std::uint32_t codesigning_flags = 0;
    bool is_platform_binary = false;
    bool is_es_client = false;
    std::array<std::uint8_t, 20> cdhash{};
    es_string_token_t signing_id;
    es_string_token_t team_id;
    es_file_t executable;
    std::optional<es_file_t> tty;  // none: no controlling terminal
    timeval start_time{};
    audit_token_t responsible_audit_token;
    audit_token_t parent_audit_token;
};

// ---- notification events ------------------------------------------------------------------------

// Arguments and environment are read through es_exec_arg / es_exec_env.
struct es_event_exec_t {
    es_process_t target;
    std::vector<es_string_token_t> args;
    std::vector<es_string_token_t> env;
    es_file_t cwd;
};

std::uint32_t es_exec_arg_count(const es_event_exec_t& event);
// A null token for an index past the end.
const es_string_token_t& es_exec_arg(const es_event_exec_t& event, std::uint32_t index);
std::uint32_t es_exec_env_count(const es_event_exec_t& event);
const es_string_token_t& es_exec_env(const es_event_exec_t& event, std::uint32_t index);

struct es_event_fork_t {
    es_process_t child;
};

struct es_event_exit_t {
    int stat = 0;
};

// Both the notification and the authorisation form of a create.
struct es_event_create_t {
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    struct {
        es_file_t existing_file;
        struct {
            es_file_t dir;
            es_string_token_t filename;
            mode_t mode = 0;
        } new_path;
    } destination;
};

// The file-system statistics of a mount; the text arrays are raw bytes, read up to their first NUL.
struct es_statfs_t {
    std::string f_mntonname;
    std::string f_mntfromname;
    std::string f_fstypename;
    uid_t f_owner = 0;
};

struct es_event_mount_t {
    es_statfs_t statfs;
    std::uint32_t disposition = 0;  // ES_MOUNT_DISPOSITION_*: external 0, internal 1, network 2, virtual 3, nullfs 4
};

struct es_event_setextattr_t {
    es_file_t target;
    es_string_token_t extattr;
};

struct es_event_deleteextattr_t {
    es_file_t target;
    es_string_token_t extattr;
};

struct es_event_pty_grant_t {
    dev_t dev = 0;
};

struct es_event_xp_malware_detected_t {
    es_string_token_t signature_version;
    es_string_token_t malware_identifier;
    es_string_token_t incident_identifier;
    es_string_token_t detected_path;
};

struct es_event_xp_malware_remediated_t {
    es_string_token_t signature_version;
    es_string_token_t malware_identifier;
    es_string_token_t incident_identifier;
    es_string_token_t action_type;
    bool success = false;
    es_string_token_t result_description;
    es_string_token_t remediated_path;
    std::optional<audit_token_t> remediated_process_audit_token;
};

struct es_uid_t {
    uid_t uid = 0;
};

struct es_event_openssh_login_t {
    bool success = false;
    std::uint32_t result_type = 0;          // ES_OPENSSH_*: 0 to 9
    std::uint32_t source_address_type = 0;  // ES_ADDRESS_TYPE_*: none 0, IPv4 1, IPv6 2, named socket 3
    es_string_token_t source_address;
    es_string_token_t username;
    bool has_uid = false;
    es_uid_t uid;
};

struct es_event_login_login_t {
    bool success = false;
    es_string_token_t failure_message;
    es_string_token_t username;
    bool has_uid = false;
    es_uid_t uid;
};

struct es_btm_launch_item_t {
    std::uint32_t item_type = 0;  // ES_BTM_ITEM_TYPE_*: user item 0, app 1, login item 2, agent 3, daemon 4
    bool legacy = false;
    bool managed = false;
    uid_t uid = 0;
    es_string_token_t item_url;
    es_string_token_t app_url;
};

struct es_event_btm_launch_item_add_t {
    std::optional<es_process_t> instigator;
    std::optional<es_process_t> app;
    es_btm_launch_item_t item;
    es_string_token_t executable_path;
};

struct es_event_btm_launch_item_remove_t {
    std::optional<es_process_t> instigator;
    std::optional<es_process_t> app;
    es_btm_launch_item_t item;
};

struct es_signed_file_info_t {
    std::array<std::uint8_t, 20> cdhash{};
    es_string_token_t signing_id;
    es_string_token_t team_id;
};

struct es_event_gatekeeper_user_override_t {
    std::uint32_t file_type = 0;  // ES_GATEKEEPER_USER_OVERRIDE_FILE_TYPE_*: path 0, file 1
    struct {
        es_string_token_t file_path;  // file_type path
        es_file_t file;               // file_type file
    } file;
    std::optional<std::array<std::uint8_t, 32>> sha256;
    std::optional<es_signed_file_info_t> signing_info;
};

// ---- authorisation events -----------------------------------------------------------------------

struct es_event_open_t {
    std::int32_t fflag = 0;
    es_file_t file;
};

struct es_event_unlink_t {
    es_file_t target;
    es_file_t parent_dir;
};

struct es_event_rename_t {
    es_file_t source;
    es_destination_type_t destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    struct {
        es_file_t existing_file;
        struct {
            es_file_t dir;
            es_string_token_t filename;
        } new_path;
    } destination;
};

struct es_event_truncate_t {
    es_file_t target;
};

struct es_event_link_t {
    es_file_t source;
    es_file_t target_dir;
    es_string_token_t target_filename;
};

struct es_event_exchangedata_t {
    es_file_t file1;
    es_file_t file2;
};

struct es_event_copyfile_t {
    es_file_t source;
    std::optional<es_file_t> target_file;  // none when the target does not exist yet
    es_file_t target_dir;
    es_string_token_t target_name;
    mode_t mode = 0;
    std::int32_t flags = 0;
};

// The event member of a message: the alternative that belongs to its event type (none for a type
// this stand-in does not describe).
using es_events_t =
    std::variant<std::monostate, es_event_exec_t, es_event_fork_t, es_event_exit_t, es_event_create_t, es_event_mount_t,
                 es_event_setextattr_t, es_event_deleteextattr_t, es_event_pty_grant_t, es_event_xp_malware_detected_t,
                 es_event_xp_malware_remediated_t, es_event_openssh_login_t, es_event_login_login_t,
                 es_event_btm_launch_item_add_t, es_event_btm_launch_item_remove_t, es_event_gatekeeper_user_override_t,
                 es_event_open_t, es_event_unlink_t, es_event_rename_t, es_event_truncate_t, es_event_link_t,
                 es_event_exchangedata_t, es_event_copyfile_t>;

struct es_message_t {
    std::uint32_t version = 7;
    timespec time{};
    std::uint64_t mach_time = 0;
    std::uint64_t deadline = 0;  // mach time by which an authorisation must be answered
    es_process_t process;
    std::uint64_t seq_num = 0;         // per client and event type
    std::uint64_t global_seq_num = 0;  // per client
    es_action_type_t action_type = ES_ACTION_TYPE_NOTIFY;
    es_event_type_t event_type{};
    es_events_t event;

    // The event member as its type; throws std::bad_variant_access when the message holds another.
    template <class Event>
    const Event& eventAs() const {
        return std::get<Event>(event);
    }
};

// Paths the event acts on, for target-path muting and the response cache: the opened, created,
// renamed, linked, truncated, exchanged or copied files and their destinations (a new path as its
// folder, "/" and name). Tokens that are null are left out.
std::vector<std::string> targetPaths(const es_message_t& message);

}  // namespace tarvelon::platform::endpoint_security
