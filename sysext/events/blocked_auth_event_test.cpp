#include "sysext/events/blocked_auth_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/json.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using fnd::Value;

es::es_file_t file(std::string path) { return es::es_file_t{es::es_string_token_t::text(std::move(path)), false}; }

es::es_message_t message(es::es_event_type_t type, es::es_events_t event) {
    es::es_message_t m;
    m.action_type = es::ES_ACTION_TYPE_AUTH;
    m.event_type = type;
    m.event = std::move(event);
    m.time = {1709647629, 42000000};
    m.process.audit_token.euid = 0;
    m.process.audit_token.ruid = 501;
    m.process.signing_id = es::es_string_token_t::text("com.example.tool");
    m.process.team_id = es::es_string_token_t::text("ABCDE12345");
    m.process.executable.path = es::es_string_token_t::text("/usr/local/bin/tool");
    return m;
}

std::string json(const BlockedAuthEvent& record) {
    std::string out;
    EventJSONWriter writer(out, DateEncodingStrategy::iso8601, false);
    record.writeJSON(writer);
    return out;
}

TEST(AuthEventType, MapsTheGuardedTypesAndNothingElse) {
    const std::pair<es::es_event_type_t, const char*> rows[] = {
        {es::ES_EVENT_TYPE_AUTH_UNLINK, "unlink"},     {es::ES_EVENT_TYPE_AUTH_RENAME, "rename"},
        {es::ES_EVENT_TYPE_AUTH_TRUNCATE, "truncate"}, {es::ES_EVENT_TYPE_AUTH_CREATE, "create"},
        {es::ES_EVENT_TYPE_AUTH_LINK, "link"},         {es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA, "exchangedata"},
        {es::ES_EVENT_TYPE_AUTH_COPYFILE, "copyfile"}, {es::ES_EVENT_TYPE_AUTH_OPEN, "open"},
        {es::ES_EVENT_TYPE_NOTIFY_EXEC, "unhandled"},  {static_cast<es::es_event_type_t>(999), "unhandled"},
    };
    for (const auto& [type, text] : rows) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rawValue(authEventType(type)), text);
        EXPECT_EQ(authEventType(std::string_view(text)), authEventType(type));
    }
    EXPECT_EQ(authEventType(std::string_view("readdir")), AuthEventType::readdir);
    EXPECT_EQ(authEventType(std::string_view("Unlink")), std::nullopt);
}

TEST(BlockedAuthEvent, PathsPerType) {
    es::es_event_rename_t renameNew;
    renameNew.source = file("/Applications/Tarvelon.app/Contents/Info.plist");
    renameNew.destination_type = es::ES_DESTINATION_TYPE_NEW_PATH;
    renameNew.destination.new_path.dir = file("/tmp");
    renameNew.destination.new_path.filename = es::es_string_token_t::text("Info.plist");
    es::es_event_rename_t renameExisting;
    renameExisting.source = file("/a");
    renameExisting.destination.existing_file = file("/b");
    es::es_event_create_t createNew;
    createNew.destination_type = es::ES_DESTINATION_TYPE_NEW_PATH;
    createNew.destination.new_path.dir = file("/Library/LaunchDaemons");
    createNew.destination.new_path.filename = es::es_string_token_t::text("x.plist");
    es::es_event_create_t createExisting;
    createExisting.destination.existing_file = file("/c");
    es::es_event_create_t createBadDirectory = createNew;
    createBadDirectory.destination.new_path.dir = file("/bad\xff");
    es::es_event_create_t createBadName = createNew;
    createBadName.destination.new_path.filename = es::es_string_token_t::text("bad\xff");
    es::es_event_link_t link{file("/src"), file("/dir"), es::es_string_token_t::text("name")};
    es::es_event_copyfile_t copy;
    copy.source = file("/from");
    copy.target_dir = file("/to");
    copy.target_name = es::es_string_token_t::text("copy");

    struct Row {
        const char* name;
        es::es_message_t message;
        std::optional<std::string> target;
        std::optional<std::string> destination;
    };
    const Row rows[] = {
        {"unlink", message(es::ES_EVENT_TYPE_AUTH_UNLINK, es::es_event_unlink_t{file("/u"), file("/")}), "/u", {}},
        {"rename to a new path", message(es::ES_EVENT_TYPE_AUTH_RENAME, renameNew),
         "/Applications/Tarvelon.app/Contents/Info.plist", "/tmp/Info.plist"},
        {"rename over a file", message(es::ES_EVENT_TYPE_AUTH_RENAME, renameExisting), "/a", "/b"},
        {"truncate", message(es::ES_EVENT_TYPE_AUTH_TRUNCATE, es::es_event_truncate_t{file("/t")}), "/t", {}},
        {"create new", message(es::ES_EVENT_TYPE_AUTH_CREATE, createNew), "/Library/LaunchDaemons/x.plist", {}},
        {"create existing", message(es::ES_EVENT_TYPE_AUTH_CREATE, createExisting), "/c", {}},
        {"create in a folder that is not UTF-8", message(es::ES_EVENT_TYPE_AUTH_CREATE, createBadDirectory), {}, {}},
        {"create a name that is not UTF-8",
         message(es::ES_EVENT_TYPE_AUTH_CREATE, createBadName),
         "/Library/LaunchDaemons/",
         {}},
        {"link", message(es::ES_EVENT_TYPE_AUTH_LINK, link), "/src", "/dir/name"},
        {"exchangedata",
         message(es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA, es::es_event_exchangedata_t{file("/1"), file("/2")}), "/1", "/2"},
        {"copyfile", message(es::ES_EVENT_TYPE_AUTH_COPYFILE, copy), "/from", "/to/copy"},
        {"open", message(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{1, file("/o")}), "/o", {}},
        {"open without a path", message(es::ES_EVENT_TYPE_AUTH_OPEN, es::es_event_open_t{1, es::es_file_t{}}), {}, {}},
        {"a type outside the table",
         message(es::ES_EVENT_TYPE_NOTIFY_EXIT, es::es_event_exit_t{}),
         "unhandled event type",
         {}},
        {"an event member of another type",
         message(es::ES_EVENT_TYPE_AUTH_UNLINK, es::es_event_truncate_t{file("/t")}),
         {},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const BlockedAuthEvent record(row.message);
        EXPECT_EQ(record.targetPath, row.target);
        EXPECT_EQ(record.destinationPath, row.destination);
    }
}

TEST(BlockedAuthEvent, JSONKeysInOrderAndAbsentValuesLeftOut) {
    es::es_event_rename_t rename;
    rename.source = file("/Library/Application Support/Tarvelon/x");
    rename.destination.existing_file = file("/tmp/y");
    const BlockedAuthEvent full(message(es::ES_EVENT_TYPE_AUTH_RENAME, rename));
    EXPECT_EQ(json(full),
              R"({"timestamp":"2024-03-05T14:07:09Z","target_path":"/Library/Application Support/Tarvelon/x",)"
              R"("destination_path":"/tmp/y","acting_process":{"euid":0,"ruid":501,"signing_id":"com.example.tool",)"
              R"("team_id":"ABCDE12345","path":"/usr/local/bin/tool"},"event_type":"rename"})");

    auto unsigned_ = message(es::ES_EVENT_TYPE_AUTH_UNLINK, es::es_event_unlink_t{file("/u"), file("/")});
    unsigned_.process.signing_id = es::es_string_token_t::null();
    unsigned_.process.team_id = es::es_string_token_t::text("bad\xff");
    unsigned_.process.executable.path = es::es_string_token_t::null();
    const BlockedAuthEvent bare(unsigned_);
    EXPECT_EQ(json(bare), R"({"timestamp":"2024-03-05T14:07:09Z","target_path":"/u",)"
                          R"("acting_process":{"euid":0,"ruid":501,"path":""},"event_type":"unlink"})");
    // The message's time: seconds plus nanoseconds.
    EXPECT_DOUBLE_EQ(bare.timestamp.timeIntervalSince1970(), 1709647629.042);
}

}  // namespace
}  // namespace tarvelon::sysext
