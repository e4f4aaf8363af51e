#pragma once

// The record of one authorisation request that tamper protection refused: which access, on which
// path(s), by which process. Refusals are kept by tamper protection and exported inside the next
// batch as envelopes of kind `auth`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/date.h"
#include "sysext/events/event_wrapper.h"

namespace tarvelon::sysext {

enum class AuthEventType { unlink, rename, truncate, create, link, exchangedata, readdir, copyfile, open, unhandled };

// The case name, which is also the exported text.
std::string_view rawValue(AuthEventType type);
// The type by its text; none for any other text.
std::optional<AuthEventType> authEventType(std::string_view rawValue);
// The type of an authorisation event; `unhandled` for every type outside the guarded ones.
AuthEventType authEventType(platform::endpoint_security::es_event_type_t esEventType);

class BlockedAuthEvent : public EventRecord {
public:
    struct ActingProcess {
        std::optional<std::string> signingID;
        std::optional<std::string> teamID;
        // Empty when the executable's path is missing or not valid UTF-8.
        std::string path;
        std::uint64_t effectiveUserID = 0;
        std::uint64_t realUserID = 0;

        ActingProcess() = default;
        explicit ActingProcess(const platform::endpoint_security::es_process_t& process);
    };

    BlockedAuthEvent() = default;
    // The record of a refused message: its time, paths by type, acting process and type.
    explicit BlockedAuthEvent(const platform::endpoint_security::es_message_t& message);

    // The path the access acts on, by type; none when the path is missing or not valid UTF-8.
    static std::optional<std::string> targetPathIn(const platform::endpoint_security::es_message_t& message,
                                                   AuthEventType type);
    // The second path of a rename, link, exchange or copy; none for every other type.
    static std::optional<std::string> destinationPathIn(const platform::endpoint_security::es_message_t& message,
                                                        AuthEventType type);

    // "timestamp", "target_path", "destination_path", "acting_process", "event_type".
    void writeJSON(EventJSONWriter& writer) const override;

    platform::foundation::Date timestamp;
    std::optional<std::string> targetPath;
    std::optional<std::string> destinationPath;
    ActingProcess actingProcess;
    AuthEventType eventType = AuthEventType::unhandled;
};

}  // namespace tarvelon::sysext
