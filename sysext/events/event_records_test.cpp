#include "sysext/events/event_records.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using es::es_string_token_t;

const es_string_token_t kNull = es_string_token_t::null();
const std::string kBadUTF8 = "bad\xff";
const std::string kRepaired = "bad\xEF\xBF\xBD";
constexpr const char* kTime = "\"2023-11-14T22:13:20Z\"";

es_string_token_t text(const std::string& bytes) { return es_string_token_t::text(bytes); }

es::es_message_t message() {
    es::es_message_t m;
    m.time = {1700000000, 750000000};  // the fraction is not part of the batch form
    return m;
}

std::shared_ptr<ProcessRecord> process() {
    platform::security::AuditToken token;
    token.pid = 412;
    token.pidVersion = 3;
    auto record = std::make_shared<ProcessRecord>(token);
    record->path = "/usr/bin/xattr";
    return record;
}

// The record's JSON as written in export batches, "/" unescaped for readability.
template <class Record>
std::string json(const Record& record) {
    std::string out;
    fnd::JSONStreamWriter writer(out, false);
    record.writeJSON(writer, writeISO8601Date);
    return out;
}

std::string processJSON(const std::shared_ptr<ProcessRecord>& record) { return record->jsonText(false); }

TEST(EventRecordDates, MessageTimeAndBatchForm) {
    EXPECT_DOUBLE_EQ(messageTime(message()).timeIntervalSince1970(), 1700000000.75);
    EXPECT_EQ(iso8601WholeSeconds(fnd::Date::fromUnixTime(1709647629.042)), "2024-03-05T14:07:09Z");
    EXPECT_EQ(iso8601WholeSeconds(fnd::Date::fromUnixTime(-0.5)), "1969-12-31T23:59:59Z");
}

TEST(FileEventRecord, Paths) {
    struct Case {
        std::string name;
        es::es_event_create_t event;
        std::optional<std::string> path;
        std::string extension;
        std::string lastComponent;
    };
    const auto newPath = [](es_string_token_t dir, es_string_token_t filename) {
        es::es_event_create_t event;
        event.destination_type = es::ES_DESTINATION_TYPE_NEW_PATH;
        event.destination.new_path.dir.path = std::move(dir);
        event.destination.new_path.filename = std::move(filename);
        return event;
    };
    const auto existing = [](es_string_token_t path) {
        es::es_event_create_t event;
        event.destination.existing_file.path = std::move(path);
        return event;
    };
    const std::vector<Case> cases = {
        {"new path", newPath(text("/Users/a/Desktop"), text("x.txt")), "/Users/a/Desktop/x.txt", "txt", "x.txt"},
        {"in the root", newPath(text("/"), text("f")), "//f", "", "f"},
        {"name missing", newPath(text("/tmp"), kNull), "/tmp/", "", "tmp"},
        {"name not UTF-8", newPath(text("/tmp"), text(kBadUTF8)), "/tmp/", "", "tmp"},
        {"name cut at NUL", newPath(text("/tmp"), text(std::string("a.b\0c", 5))), "/tmp/a.b", "b", "a.b"},
        {"folder not UTF-8", newPath(text("/tmp/" + kBadUTF8), text("f")), std::nullopt, "", ""},
        {"folder missing", newPath(kNull, text("f")), std::nullopt, "", ""},
        {"existing file", existing(text("/var/log/system")), "/var/log/system", "", "system"},
        {"existing file not UTF-8", existing(text(kBadUTF8)), std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const auto record = FileEvent::make(c.event, message(), process());
        ASSERT_EQ(record.has_value(), c.path.has_value()) << c.name;
        if (!record) continue;
        EXPECT_EQ(record->fileInfo.path, *c.path) << c.name;
        std::string out;
        fnd::JSONStreamWriter writer(out, false);
        record->fileInfo.writeJSON(writer);
        EXPECT_EQ(out, "{\"path\":\"" + *c.path + "\",\"actions\":[\"FILE_CREATED\"],\"extension\":\"" + c.extension +
                           "\",\"name\":\"" + c.lastComponent + "\"}")
            << c.name;
    }

    const auto record = FileEvent::make(newPath(text("/tmp"), text("a")), message(), process());
    ASSERT_TRUE(record);
    EXPECT_EQ(json(*record), "{\"process\":" + processJSON(record->processRecord) +
                                 ",\"file\":{\"path\":\"/tmp/a\",\"actions\":[\"FILE_CREATED\"],\"extension\":\"\","
                                 "\"name\":\"a\"},\"timestamp\":" +
                                 kTime + "}");
}

TEST(LaunchItemRecords, AddAndRemove) {
    const auto processAt = [](es_string_token_t path) {
        es::es_process_t p;
        p.executable.path = std::move(path);
        return p;
    };
    es::es_event_btm_launch_item_add_t add;
    add.item.item_type = 3;
    add.item.item_url = text("file:///Library/LaunchAgents/x.plist");
    add.item.uid = 0x80000001u;  // the top bit set stays a large positive number
    add.item.legacy = true;
    add.instigator = processAt(text("/bin/launchctl"));
    add.executable_path = text("/usr/local/bin/x");
    struct Case {
        std::string name;
        es::es_event_btm_launch_item_add_t event;
        std::optional<std::string> json;
    };
    auto withApp = add;
    withApp.item.item_type = 7;
    withApp.item.app_url = text("file:///Applications/X.app/");
    withApp.app = processAt(text("/Applications/X.app/Contents/MacOS/X"));
    withApp.item.item_url = text(kBadUTF8);
    auto badOptional = add;
    badOptional.item.app_url = text(kBadUTF8);
    badOptional.executable_path = text(kBadUTF8);
    auto noItemURL = add;
    noItemURL.item.item_url = kNull;
    auto appWithoutPath = add;
    appWithoutPath.app = processAt(kNull);
    const std::vector<Case> cases = {
        {"agent", add,
         std::string("{\"timestamp\":") + kTime +
             ",\"item_type\":\"agent\",\"item_url\":\"file:///Library/LaunchAgents/x.plist\","
             "\"executable_path\":\"/usr/local/bin/x\",\"uid\":2147483649,\"legacy\":true,\"managed\":false,"
             "\"instigating_process_path\":\"/bin/launchctl\"}"},
        {"unknown type with app", withApp,
         std::string("{\"timestamp\":") + kTime + ",\"item_type\":\"unknown\",\"item_url\":\"" + kRepaired +
             "\",\"app_url\":\"file:///Applications/X.app/\",\"executable_path\":\"/usr/local/bin/x\","
             "\"uid\":2147483649,\"legacy\":true,\"managed\":false,\"instigating_process_path\":\"/bin/launchctl\","
             "\"app_process_path\":\"/Applications/X.app/Contents/MacOS/X\"}"},
        {"optional texts not UTF-8", badOptional,
         std::string("{\"timestamp\":") + kTime +
             ",\"item_type\":\"agent\",\"item_url\":\"file:///Library/LaunchAgents/x.plist\",\"uid\":2147483649,"
             "\"legacy\":true,\"managed\":false,\"instigating_process_path\":\"/bin/launchctl\"}"},
        {"no item URL", noItemURL, std::nullopt},
        {"app without a path", appWithoutPath, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = BTMLaunchItemAddEvent::make(c.event, message());
        ASSERT_EQ(record.has_value(), c.json.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(json(*record), *c.json) << c.name;
        }
    }

    // A removal has no executable path, even when the message names one elsewhere.
    es::es_event_btm_launch_item_remove_t remove;
    remove.item = add.item;
    remove.item.item_type = 0;
    remove.app = processAt(text("/Applications/X.app/Contents/MacOS/X"));
    const auto removed = BTMLaunchItemRemoveEvent::make(remove, message());
    ASSERT_TRUE(removed);
    EXPECT_EQ(json(*removed), std::string("{\"timestamp\":") + kTime +
                                  ",\"item_type\":\"user_item\",\"item_url\":\"file:///Library/LaunchAgents/x.plist\","
                                  "\"uid\":2147483649,\"legacy\":true,\"managed\":false,"
                                  "\"app_process_path\":\"/Applications/X.app/Contents/MacOS/X\"}");
    remove.instigator = processAt(kNull);
    EXPECT_FALSE(BTMLaunchItemRemoveEvent::make(remove, message()));

    const std::vector<std::pair<std::uint32_t, std::string>> types = {
        {0, "user_item"}, {1, "app"}, {2, "login_item"}, {3, "agent"}, {4, "daemon"}, {5, "unknown"}};
    for (const auto& [value, name] : types) EXPECT_EQ(text(btmItemType(value)), name);
}

TEST(LoginRecords, LoginWindow) {
    struct Case {
        std::string name;
        bool success;
        es_string_token_t failureMessage;
        es_string_token_t username;
        bool hasUID;
        std::optional<std::string> json;
    };
    const std::string start = std::string("{\"timestamp\":") + kTime;
    const std::vector<Case> cases = {
        {"success with uid, failure text ignored", true, text("ignored"), text("ann"), true,
         start + ",\"success\":true,\"username\":\"ann\",\"uid\":501}"},
        {"failure without uid", false, text("Wrong password"), text("ann"), false,
         start + ",\"success\":false,\"failure_message\":\"Wrong password\",\"username\":\"ann\"}"},
        {"failure text repaired", false, text(kBadUTF8), text(kBadUTF8), false,
         start + ",\"success\":false,\"failure_message\":\"" + kRepaired + "\",\"username\":\"" + kRepaired + "\"}"},
        {"failure without its text", false, kNull, text("ann"), true, std::nullopt},
        {"success without its text", true, kNull, text("ann"), false,
         start + ",\"success\":true,\"username\":\"ann\"}"},
        {"no user name", true, kNull, kNull, true, std::nullopt},
    };
    for (const auto& c : cases) {
        es::es_event_login_login_t event;
        event.success = c.success;
        event.failure_message = c.failureMessage;
        event.username = c.username;
        event.has_uid = c.hasUID;
        event.uid.uid = 501;
        const auto record = LoginLoginEvent::make(event, message());
        ASSERT_EQ(record.has_value(), c.json.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(json(*record), *c.json) << c.name;
        }
    }
}

TEST(LoginRecords, OpenSSH) {
    struct Case {
        std::string name;
        std::uint32_t resultType;
        std::uint32_t addressType;
        es_string_token_t address;
        bool hasUID;
        std::optional<std::string> json;
    };
    const std::vector<Case> cases = {
        {"wrong password over IPv4", 4, 1, text("192.0.2.7"), false,
         std::string("{\"source_address\":\"192.0.2.7\",\"username\":\"ann\",\"result_type\":\"fail_password\","
                     "\"address_type\":\"ipv4\",\"has_uid\":false,\"timestamp\":") +
             kTime + "}"},
        {"success with uid", 2, 2, text("2001:db8::1"), true,
         std::string("{\"source_address\":\"2001:db8::1\",\"username\":\"ann\",\"result_type\":\"success\","
                     "\"address_type\":\"ipv6\",\"has_uid\":true,\"uid\":501,\"timestamp\":") +
             kTime + "}"},
        {"out of range", 12, 9, text(kBadUTF8), false,
         std::string("{\"source_address\":\"") + kRepaired +
             "\",\"username\":\"ann\",\"result_type\":\"unknown\",\"address_type\":\"unknown\",\"has_uid\":false,"
             "\"timestamp\":" +
             kTime + "}"},
        {"no source address", 0, 0, kNull, false, std::nullopt},
    };
    for (const auto& c : cases) {
        es::es_event_openssh_login_t event;
        event.result_type = c.resultType;
        event.source_address_type = c.addressType;
        event.source_address = c.address;
        event.username = text("ann");
        event.has_uid = c.hasUID;
        event.uid.uid = 501;
        const auto record = OpenSSHLoginEvent::make(event, message());
        ASSERT_EQ(record.has_value(), c.json.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(json(*record), *c.json) << c.name;
        }
    }
    es::es_event_openssh_login_t noUser;
    noUser.source_address = text("192.0.2.7");
    EXPECT_FALSE(OpenSSHLoginEvent::make(noUser, message()));

    const std::vector<std::pair<std::uint32_t, std::string>> results = {{0, "exceeded_max_tries"},
                                                                        {1, "root_denied"},
                                                                        {3, "fail_none"},
                                                                        {5, "fail_keyboard_interruption"},
                                                                        {6, "fail_public_key"},
                                                                        {7, "fail_hostbased_authentication_as_user"},
                                                                        {8, "fail_gssapi"},
                                                                        {9, "invalid_user"},
                                                                        {10, "unknown"}};
    for (const auto& [value, name] : results) {
        EXPECT_EQ(OpenSSHLoginEvent::text(OpenSSHLoginEvent::resultTypeOf(value)), name);
    }
    EXPECT_STREQ(OpenSSHLoginEvent::text(OpenSSHLoginEvent::addressTypeOf(0)), "none");
    EXPECT_STREQ(OpenSSHLoginEvent::text(OpenSSHLoginEvent::addressTypeOf(3)), "named-unix-socket");
    EXPECT_STREQ(OpenSSHLoginEvent::text(OpenSSHLoginEvent::addressTypeOf(4)), "unknown");
}

TEST(LoginRecords, TerminalGrant) {
    es::es_event_pty_grant_t event;
    event.dev = 0x10000003;
    const auto record = PTYGrantEvent::make(event, message(), process());
    EXPECT_EQ(json(record), std::string("{\"timestamp\":") + kTime +
                                ",\"dev\":268435459,\"process\":" + processJSON(record.processRecord) + "}");
}

TEST(ExtAttrRecords, SetAndDelete) {
    struct Case {
        std::string name;
        es_string_token_t target;
        es_string_token_t extattr;
        std::optional<std::string> members;  // between the time stamp and the process
    };
    const std::vector<Case> cases = {
        {"set on a file", text("/tmp/a"), text("example.tag"),
         ",\"target_path\":\"/tmp/a\",\"extattr\":\"example.tag\""},
        {"target not UTF-8", text(kBadUTF8), text("example.tag"), ",\"extattr\":\"example.tag\""},
        {"name repaired", kNull, text(kBadUTF8), ",\"extattr\":\"" + kRepaired + "\""},
        {"no name", text("/tmp/a"), kNull, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto writer = process();
        es::es_event_setextattr_t set;
        set.target.path = c.target;
        set.extattr = c.extattr;
        es::es_event_deleteextattr_t remove;
        remove.target.path = c.target;
        remove.extattr = c.extattr;
        const auto setRecord = SetExtAttrEvent::make(set, message(), writer);
        const auto deleteRecord = DeleteExtAttrEvent::make(remove, message(), writer);
        ASSERT_EQ(setRecord.has_value(), c.members.has_value()) << c.name;
        ASSERT_EQ(deleteRecord.has_value(), c.members.has_value()) << c.name;
        if (!c.members) continue;
        const auto expected =
            std::string("{\"timestamp\":") + kTime + *c.members + ",\"process\":" + processJSON(writer) + "}";
        EXPECT_EQ(json(*setRecord), expected) << c.name;
        EXPECT_EQ(json(*deleteRecord), expected) << c.name;
        EXPECT_EQ(setRecord->processRecord, writer);
    }
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(GatekeeperRecord, FileForms) {
    es::es_signed_file_info_t signing;
    signing.cdhash.fill(0xab);
    signing.signing_id = text("com.example.tool");
    signing.team_id = text("ABCDE12345");
    std::array<std::uint8_t, 32> digest{};
    digest.fill(0x11);
    digest[0] = 0x0a;

    struct Case {
        std::string name;
        es::es_event_gatekeeper_user_override_t event;
        std::optional<std::string> json;
    };
    es::es_event_gatekeeper_user_override_t asFile;
    asFile.file_type = 1;
    asFile.file.file.path = text("/Users/a/Downloads/tool");
    asFile.file.file_path = kNull;  // not looked at for a file object
    asFile.sha256 = digest;
    asFile.signing_info = signing;
    auto fileNotUTF8 = asFile;
    fileNotUTF8.file.file.path = text(kBadUTF8);
    fileNotUTF8.sha256.reset();
    fileNotUTF8.signing_info.reset();
    es::es_event_gatekeeper_user_override_t asPath;
    asPath.file_type = 0;
    asPath.file.file_path = text("/Users/a/Downloads/app");
    auto unknownType = asPath;
    unknownType.file_type = 2;
    unknownType.file.file_path = text(kBadUTF8);
    auto pathMissing = asPath;
    pathMissing.file.file_path = kNull;
    auto teamMissing = asFile;
    teamMissing.signing_info->team_id = kNull;

    const std::string start = std::string("{\"timestamp\":") + kTime;
    const std::vector<Case> cases = {
        {"file object", asFile,
         start + ",\"file_path\":\"/Users/a/Downloads/tool\",\"file_type\":\"file\",\"sha256\":\"0a" +
             std::string(62, '1') +
             "\",\"signing_info\":{\"signing_id\":\"com.example.tool\",\"team_id\":"
             "\"ABCDE12345\",\"cdhash\":\"" +
             repeated("ab", 20) + "\"},\"success\":true}"},
        {"file object path not UTF-8", fileNotUTF8, start + ",\"file_type\":\"file\",\"success\":true}"},
        {"path only", asPath,
         start + ",\"file_path\":\"/Users/a/Downloads/app\",\"file_type\":\"path\",\"success\":true}"},
        {"unknown type reads the path text", unknownType,
         start + ",\"file_path\":\"" + kRepaired + "\",\"file_type\":\"unknown\",\"success\":true}"},
        {"path text missing", pathMissing, std::nullopt},
        {"team identifier missing", teamMissing, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto record = GatekeeperUserOverrideEvent::make(c.event, message());
        ASSERT_EQ(record.has_value(), c.json.has_value()) << c.name;
        if (record) {
            EXPECT_EQ(json(*record), *c.json) << c.name;
        }
    }
}

TEST(XProtectRecords, DetectedAndRemediated) {
    es::es_event_xp_malware_detected_t detected;
    detected.signature_version = text("5272");
    detected.malware_identifier = text("OSX.Example.A");
    detected.incident_identifier = text("7C8E");
    detected.detected_path = text("/tmp/" + kBadUTF8);
    const auto actor = process();
    const auto detection = XProtectMalwareDetectedEvent::make(detected, message(), actor);
    ASSERT_TRUE(detection);
    EXPECT_EQ(json(*detection), "{\"process\":" + processJSON(actor) +
                                    ",\"signature_version\":\"5272\",\"malware_identifier\":\"OSX.Example.A\","
                                    "\"incident_identifier\":\"7C8E\",\"detected_path\":\"/tmp/" +
                                    kRepaired + "\",\"timestamp\":" + kTime + "}");
    using Detected = es::es_event_xp_malware_detected_t;
    for (auto field : {&Detected::signature_version, &Detected::malware_identifier, &Detected::incident_identifier,
                       &Detected::detected_path}) {
        auto missing = detected;
        missing.*field = kNull;
        EXPECT_FALSE(XProtectMalwareDetectedEvent::make(missing, message(), actor));
    }

    es::es_event_xp_malware_remediated_t remediated;
    remediated.signature_version = text("5272");
    remediated.malware_identifier = text("OSX.Example.A");
    remediated.incident_identifier = text("7C8E");
    remediated.action_type = text("path_delete");
    remediated.success = false;
    remediated.result_description = text("Operation not permitted");
    remediated.remediated_path = text("/tmp/x");
    const std::string middle =
        ",\"signature_version\":\"5272\",\"malware_identifier\":\"OSX.Example.A\",\"incident_identifier\":\"7C8E\","
        "\"action_type\":\"path_delete\",\"success\":false,\"result_description\":\"Operation not permitted\","
        "\"remediated_path\":\"/tmp/x\"";
    const auto withoutToken = XProtectMalwareRemediatedEvent::make(remediated, message(), actor);
    ASSERT_TRUE(withoutToken);
    EXPECT_EQ(json(*withoutToken), "{\"process\":" + processJSON(actor) + middle + ",\"timestamp\":" + kTime + "}");

    platform::security::AuditToken token;
    token.pid = 90;
    token.pidVersion = 2;
    token.asid = 100001;
    token.ruid = 501;
    token.euid = 501;
    token.auid = 501;
    token.rgid = 20;
    token.egid = 20;
    remediated.remediated_process_audit_token = token;
    const auto withToken = XProtectMalwareRemediatedEvent::make(remediated, message(), actor);
    ASSERT_TRUE(withToken);
    EXPECT_EQ(json(*withToken), "{\"process\":" + processJSON(actor) + middle +
                                    ",\"remediated_process_audit_token\":{\"pid\":90,\"pidVersion\":2,\"asid\":100001,"
                                    "\"ruid\":501,\"euid\":501,\"auid\":501,\"rgid\":20,\"egid\":20},\"timestamp\":" +
                                    kTime + "}");

    remediated.result_description = kNull;
    EXPECT_FALSE(XProtectMalwareRemediatedEvent::make(remediated, message(), actor));
}

}  // namespace
}  // namespace tarvelon::sysext
