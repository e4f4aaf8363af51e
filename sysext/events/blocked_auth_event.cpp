#include "sysext/events/blocked_auth_event.h"

#include <array>
#include <utility>

#include "sysext/support/es_text.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;

namespace {

constexpr std::array<std::pair<AuthEventType, std::string_view>, 10> kRawValues{{
    {AuthEventType::unlink, "unlink"},
    {AuthEventType::rename, "rename"},
    {AuthEventType::truncate, "truncate"},
    {AuthEventType::create, "create"},
    {AuthEventType::link, "link"},
    {AuthEventType::exchangedata, "exchangedata"},
    {AuthEventType::readdir, "readdir"},
    {AuthEventType::copyfile, "copyfile"},
    {AuthEventType::open, "open"},
    {AuthEventType::unhandled, "unhandled"},
}};

// A path of the message decoded as UTF-8: none when missing or not valid.
std::optional<std::string> pathOf(const es::es_file_t& file) { return optionalText(file.path); }

template <class Event>
const Event* eventOf(const es::es_message_t& message) {
    return std::get_if<Event>(&message.event);
}

}  // namespace

std::string_view rawValue(AuthEventType type) {
    for (const auto& [value, text] : kRawValues) {
        if (value == type) return text;
    }
    return "unhandled";
}

std::optional<AuthEventType> authEventType(std::string_view text) {
    for (const auto& [value, raw] : kRawValues) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

AuthEventType authEventType(es::es_event_type_t esEventType) {
    switch (esEventType) {
        case es::ES_EVENT_TYPE_AUTH_UNLINK:
            return AuthEventType::unlink;
        case es::ES_EVENT_TYPE_AUTH_RENAME:
            return AuthEventType::rename;
        case es::ES_EVENT_TYPE_AUTH_TRUNCATE:
            return AuthEventType::truncate;
        case es::ES_EVENT_TYPE_AUTH_CREATE:
            return AuthEventType::create;
        case es::ES_EVENT_TYPE_AUTH_LINK:
            return AuthEventType::link;
        case es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA:
            return AuthEventType::exchangedata;
        case es::ES_EVENT_TYPE_AUTH_COPYFILE:
            return AuthEventType::copyfile;
        case es::ES_EVENT_TYPE_AUTH_OPEN:
            return AuthEventType::open;
        default:
            return AuthEventType::unhandled;
    }
}

BlockedAuthEvent::ActingProcess::ActingProcess(const es::es_process_t& process)
    : signingID(optionalText(process.signing_id)),
      teamID(optionalText(process.team_id)),
      path(optionalText(process.executable.path).value_or("")),
      effectiveUserID(process.audit_token.euid),
      realUserID(process.audit_token.ruid) {}

BlockedAuthEvent::BlockedAuthEvent(const es::es_message_t& message)
    : timestamp(fnd::Date::fromUnixTime(static_cast<double>(message.time.tv_sec) +
                                        static_cast<double>(message.time.tv_nsec) / 1e9)),
      actingProcess(message.process),
      eventType(authEventType(message.event_type)) {
    targetPath = targetPathIn(message, eventType);
    destinationPath = destinationPathIn(message, eventType);
}

// A message whose event member does not match its type has no path of that type.
std::optional<std::string> BlockedAuthEvent::targetPathIn(const es::es_message_t& message, AuthEventType type) {
    switch (type) {
        case AuthEventType::unlink:
            if (const auto* e = eventOf<es::es_event_unlink_t>(message)) return pathOf(e->target);
            return std::nullopt;
        case AuthEventType::rename:
            if (const auto* e = eventOf<es::es_event_rename_t>(message)) return pathOf(e->source);
            return std::nullopt;
        case AuthEventType::truncate:
            if (const auto* e = eventOf<es::es_event_truncate_t>(message)) return pathOf(e->target);
            return std::nullopt;
        case AuthEventType::create:
            if (const auto* e = eventOf<es::es_event_create_t>(message)) {
                if (e->destination_type == es::ES_DESTINATION_TYPE_NEW_PATH) {
                    return joinedPath(e->destination.new_path.dir, e->destination.new_path.filename);
                }
                return pathOf(e->destination.existing_file);
            }
            return std::nullopt;
        case AuthEventType::link:
            if (const auto* e = eventOf<es::es_event_link_t>(message)) return pathOf(e->source);
            return std::nullopt;
        case AuthEventType::exchangedata:
            if (const auto* e = eventOf<es::es_event_exchangedata_t>(message)) return pathOf(e->file1);
            return std::nullopt;
        case AuthEventType::readdir:
            // No guarded message is read as a directory listing.
            return std::nullopt;
        case AuthEventType::copyfile:
            if (const auto* e = eventOf<es::es_event_copyfile_t>(message)) return pathOf(e->source);
            return std::nullopt;
        case AuthEventType::open:
            if (const auto* e = eventOf<es::es_event_open_t>(message)) return pathOf(e->file);
            return std::nullopt;
        case AuthEventType::unhandled:
            return "unhandled event type";
    }
    return std::nullopt;
}

std::optional<std::string> BlockedAuthEvent::destinationPathIn(const es::es_message_t& message, AuthEventType type) {
    switch (type) {
        case AuthEventType::rename:
            if (const auto* e = eventOf<es::es_event_rename_t>(message)) {
                if (e->destination_type == es::ES_DESTINATION_TYPE_NEW_PATH) {
                    return joinedPath(e->destination.new_path.dir, e->destination.new_path.filename);
                }
                return pathOf(e->destination.existing_file);
            }
            return std::nullopt;
        case AuthEventType::link:
            if (const auto* e = eventOf<es::es_event_link_t>(message)) {
                return joinedPath(e->target_dir, e->target_filename);
            }
            return std::nullopt;
        case AuthEventType::exchangedata:
            if (const auto* e = eventOf<es::es_event_exchangedata_t>(message)) return pathOf(e->file2);
            return std::nullopt;
        case AuthEventType::copyfile:
            if (const auto* e = eventOf<es::es_event_copyfile_t>(message)) {
                return joinedPath(e->target_dir, e->target_name);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void BlockedAuthEvent::writeJSON(EventJSONWriter& writer) const {
    writer.beginObject();
    writer.memberDate("timestamp", timestamp);
    if (targetPath) writer.member("target_path", *targetPath);
    if (destinationPath) writer.member("destination_path", *destinationPath);
    writer.key("acting_process");
    writer.beginObject();
    writer.key("euid");
    writer.unsignedInteger(actingProcess.effectiveUserID);
    writer.key("ruid");
    writer.unsignedInteger(actingProcess.realUserID);
    if (actingProcess.signingID) writer.member("signing_id", *actingProcess.signingID);
    if (actingProcess.teamID) writer.member("team_id", *actingProcess.teamID);
    writer.member("path", actingProcess.path);
    writer.endObject();
    writer.member("event_type", rawValue(eventType));
    writer.endObject();
}

}  // namespace tarvelon::sysext
