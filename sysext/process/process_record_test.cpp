#include "sysext/process/process_record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "platform/foundation/json.h"
#include "sysext/process/process_info.h"
#include "sysext/support/utility_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
using platform::foundation::Value;
using platform::security::AuditToken;

class FakeProcessInfo : public ProcessInfoSource {
public:
    std::map<pid_t, std::string> paths;
    std::map<pid_t, pid_t> parents;
    std::optional<std::string> executablePath(pid_t pid) const override {
        const auto found = paths.find(pid);
        return found == paths.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<pid_t> parentPid(pid_t pid) const override {
        const auto found = parents.find(pid);
        return found == parents.end() ? std::nullopt : std::optional(found->second);
    }
};

class ProcessRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        info = std::make_shared<FakeProcessInfo>();
        setProcessInfoSource(info);
    }
    void TearDown() override { setProcessInfoSource(nullptr); }

    static AuditToken token(pid_t pid, std::int32_t version = 1) {
        AuditToken t;
        t.pid = pid;
        t.pidVersion = version;
        t.ruid = 501;
        t.euid = 501;
        return t;
    }

    static es::es_event_exec_t execOf(pid_t pid) {
        es::es_event_exec_t exec;
        es::es_process_t& p = exec.target;
        p.audit_token = token(pid, 7);
        p.parent_audit_token = token(1, 1);
        p.responsible_audit_token = token(pid, 7);
        p.original_ppid = 1;
        p.group_id = pid;
        p.session_id = 100;
        p.codesigning_flags = 0x2000001;
        p.is_platform_binary = true;
        p.signing_id = es::es_string_token_t::text("com.apple.ls");
        p.team_id = es::es_string_token_t::null();
        p.executable.path = es::es_string_token_t::text("/bin/ls");
        p.start_time = {1700000000, 123456};
        p.cdhash.fill(0);  // unsigned as far as the subject lookup goes
        exec.args = {es::es_string_token_t::text("ls"), es::es_string_token_t::text("-l")};
        exec.env = {es::es_string_token_t::text("A=1"), es::es_string_token_t::text("B"),
                    es::es_string_token_t::text("A=2"), es::es_string_token_t::text("C=x=y"),
                    es::es_string_token_t::text("D=")};
        exec.cwd.path = es::es_string_token_t::text("/tmp");
        return exec;
    }

    testing::TempRoot root;
    std::shared_ptr<FakeProcessInfo> info;
};

std::vector<std::string> keysOf(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.asObject()) keys.push_back(key);
    return keys;
}

TEST_F(ProcessRecordTest, ExecRecordWritesTheExactProcessObject) {
    const auto exec = execOf(412);
    auto record = std::make_shared<ProcessRecord>(exec.target, exec);
    EXPECT_EQ(record->environment(), (std::map<std::string, std::string>{{"A", "1"}, {"C", "x=y"}, {"D", ""}}));

    const std::string id = record->idString();
    const std::string expected =
        R"({"entity_id":")" + id +
        R"(","pid":412,"pgid":412,"process_group_id_path":null,"name":"ls","args_count":2,"args":["ls","-l"],)"
        R"("executable":"\/bin\/ls","executable_path":["bin","ls"],"code_signature":{"signing_id":"com.apple.ls",)"
        R"("flags":33554433,"exists":true,"team_id":"","valid":true},"command_line":"ls -l",)"
        R"("cmd_hash":"6f3ceb7ba3e2ec3a1ef9a8a27dce8b4c54a07b1c1e6ddb0bad8a6c8e8eb0e2f7","command_length":5,)"
        R"("audit_token":{"pid":412,"pidVersion":7,"asid":0,"ruid":501,"euid":501,"auid":0,"rgid":0,"egid":0},)"
        R"("host_started_at":1700000000123,"exit_code":-1,"hash":{"cdhash":"0000000000000000000000000000000000000000"},)"
        R"("is_platform_binary":true,"interactive":false,"total_parents":0,"b64":false,"cleartext":"",)"
        R"("creator_guid":"UNKNOWN","creator_pid":1,"original_ppid":1,"working_directory":"\/tmp","rep_count":0,)"
        R"("run_count":1,"run_list":[],"responsible":{"pid":412,"pidVersion":7,"asid":0,"ruid":501,"euid":501,)"
        R"("auid":0,"rgid":0,"egid":0},"session_id":1,"sign_level":"unchecked","pe":{}})";
    const std::string written = record->jsonText();
    // The command hash is the one computed independently below; the rest is literal.
    const Value tree = platform::foundation::parseJSON(written);
    const std::string hash = tree.find("cmd_hash")->asString();
    EXPECT_EQ(hash, sha256Hex("ls -l"));
    std::string expectedWithHash = expected;
    expectedWithHash.replace(expectedWithHash.find("6f3ceb"), 64, hash);
    EXPECT_EQ(written, expectedWithHash);
    EXPECT_EQ(keysOf(tree).size(), 33u);  // 37 keys less the omitted user, end time, macho and parent
}

TEST_F(ProcessRecordTest, TokenOnlyRecordKeepsItsInitialValues) {
    info->paths[77] = "/usr/bin/";
    info->parents[77] = 5;
    ProcessRecord record(token(77));
    EXPECT_EQ(record.path, "/usr/bin/");
    EXPECT_EQ(record.name(), "bin");
    EXPECT_FALSE(record.isFromESEvent);
    EXPECT_EQ(record.pgid, -1);
    EXPECT_EQ(record.identityKey(), (std::vector<std::string>{"", "-", "-"}));

    const Value tree = platform::foundation::parseJSON(record.jsonText());
    EXPECT_EQ(tree.find("executable_path"), nullptr);
    EXPECT_EQ(tree.find("code_signature"), nullptr);
    EXPECT_TRUE(tree.find("process_group_id_path")->isNull());
    EXPECT_EQ(tree.find("host_started_at")->asInteger(), -62135769600000);
    EXPECT_EQ(tree.find("hash")->asObject().size(), 0u);
    EXPECT_EQ(tree.find("creator_pid")->asInteger(), 5);  // asked of the operating system

    ProcessRecord gone(token(78));  // no visible process: empty path, null creator
    EXPECT_EQ(gone.path, "");
    EXPECT_TRUE(platform::foundation::parseJSON(gone.jsonText()).find("creator_pid")->isNull());
}

TEST_F(ProcessRecordTest, CodeSignaturePresenceRules) {
    auto exec = execOf(10);
    exec.target.signing_id = es::es_string_token_t::text(std::string("bad\xff", 4));  // not UTF-8: none
    exec.target.team_id = es::es_string_token_t::text("TEAM1");
    ProcessRecord unsigned_(exec.target, exec);
    EXPECT_EQ(unsigned_.signingID, std::nullopt);
    Value signature = platform::foundation::parseJSON(unsigned_.jsonText()).find("code_signature")->asObject();
    EXPECT_EQ(keysOf(signature), (std::vector<std::string>{"flags", "exists", "team_id"}));

    exec = execOf(11);
    exec.target.codesigning_flags = 0x2;  // signed, but bit 0x1 is clear
    ProcessRecord invalid(exec.target, exec);
    signature = platform::foundation::parseJSON(invalid.jsonText()).find("code_signature")->asObject();
    EXPECT_FALSE(signature.find("valid")->asBool());
    EXPECT_TRUE(signature.find("exists")->asBool());
}

TEST_F(ProcessRecordTest, Base64ScanTakesSixteenCharacterArgumentsOfUTF8Text) {
    struct Case {
        std::vector<std::string> arguments;
        bool b64;
        std::string cleartext;
    };
    const std::vector<Case> cases = {
        {{"aGVsbG8gd29ybGQh"}, true, "hello world!"},  // 16 characters
        {{"aGVsbG8gd29ybGQ="}, true, "hello world"},   // padded
        {{"aGVsbG8gd29ybA=="}, true, "hello worl"},
        {{"YWJjZGVmZ2hpamt"}, false, ""},           // 15 characters: never scanned
        {{"aGVsbG8gd29y bGQh"}, false, ""},         // blank: does not decode
        {{"//////////////////////8="}, false, ""},  // decodes to bytes that are not UTF-8
        {{"aGVsbG8gd29ybGQh", "x", "Z29vZGJ5ZSB3b3JsZA=="}, true, "hello world! goodbye world"},
    };
    for (const auto& c : cases) {
        const auto texts = base64Texts(c.arguments);
        std::string joined;
        for (const auto& t : texts) joined += (joined.empty() ? "" : " ") + t;
        EXPECT_EQ(!texts.empty(), c.b64) << c.arguments[0];
        EXPECT_EQ(joined, c.cleartext) << c.arguments[0];
    }
}

TEST_F(ProcessRecordTest, ArgumentsAreCutAtTheTotalLength) {
    auto exec = execOf(20);
    exec.args = {es::es_string_token_t::text(std::string(20000, 'a')),
                 es::es_string_token_t::text(std::string(12000, 'b')), es::es_string_token_t::text("c")};
    ProcessRecord record(exec.target, exec);
    ASSERT_EQ(record.arguments.size(), 1u);

    exec.args = {es::es_string_token_t::text(std::string(32000, 'a'))};
    EXPECT_TRUE(ProcessRecord(exec.target, exec).arguments.empty());
}

TEST_F(ProcessRecordTest, EnvironmentIsBoundedKeepingTheFirstEntries) {
    auto exec = execOf(21);
    exec.env.clear();
    for (int i = 0; i < 10000; ++i)
        exec.env.push_back(es::es_string_token_t::text("V" + std::to_string(i) + "=xxxxxxxx"));
    const auto environment = ProcessRecord::execEnvironment(exec);
    EXPECT_TRUE(environment.count("V0"));
    EXPECT_FALSE(environment.count("V9999"));
    std::size_t total = 0;
    for (const auto& [name, value] : environment) total += name.size() + 1 + value.size();
    EXPECT_LE(total, ProcessRecord::kMaxEnvironmentSize);
}

TEST_F(ProcessRecordTest, SevenAncestorsNestFiveAndCountSeven) {
    std::shared_ptr<ProcessRecord> parent;
    for (int i = 0; i < 7; ++i) {
        auto ancestor = std::make_shared<ProcessRecord>(token(100 + i));
        ancestor->setParent(parent);
        parent = ancestor;
    }
    auto record = std::make_shared<ProcessRecord>(token(200));
    record->setParent(parent);

    const Value tree = platform::foundation::parseJSON(record->jsonText());
    EXPECT_EQ(tree.find("total_parents")->asInteger(), 7);
    EXPECT_EQ(tree.find("creator_guid")->asString(), parent->idString());
    const Value* level = &tree;
    for (int depth = 1; depth <= 5; ++depth) {
        level = level->find("parent");
        ASSERT_NE(level, nullptr) << depth;
        EXPECT_EQ(level->find("pid")->asInteger(), 106 - (depth - 1));
        EXPECT_EQ(level->find("total_parents"), nullptr);
        const auto keys = keysOf(*level);
        EXPECT_EQ(keys.front(), "entity_id");
    }
    EXPECT_EQ(level->find("parent"), nullptr);
}

TEST_F(ProcessRecordTest, NeverItsOwnParentAndCyclesEndTheCount) {
    auto a = std::make_shared<ProcessRecord>(token(300));
    a->setParent(a);
    EXPECT_EQ(a->parent(), nullptr);
    a->setParent(std::make_shared<ProcessRecord>(token(300)));  // same token: same process image
    EXPECT_EQ(a->parent(), nullptr);

    auto b = std::make_shared<ProcessRecord>(token(301));
    a->setParent(b);
    b->setParent(a);
    EXPECT_EQ(a->totalParents(), 1u);
    const Value tree = platform::foundation::parseJSON(a->jsonText());  // bounded nesting, no deadlock
    EXPECT_EQ(tree.find("total_parents")->asInteger(), 1);
    b->setParent(nullptr);  // break the cycle so both are freed
}

TEST_F(ProcessRecordTest, DeepChainIsReleasedWithoutRecursion) {
    std::shared_ptr<ProcessRecord> chain;
    for (int i = 0; i < 100000; ++i) {
        auto next = std::make_shared<ProcessRecord>(token(1000 + i));
        next->setParent(std::move(chain));
        chain = std::move(next);
    }
    std::weak_ptr<ProcessRecord> oldest;
    {
        auto walk = chain;
        while (auto up = walk->parent()) walk = up;
        oldest = walk;
    }
    chain.reset();
    EXPECT_TRUE(oldest.expired());
}

TEST_F(ProcessRecordTest, ParentKeepsPropagatingLabelsOnly) {
    common::EDRLabel::Metadata metadata;
    metadata.tag = common::EDRLabel::Tag{"EDR", "Shell"};
    const common::ProcessRule propagating(metadata, true, {}, {});
    const common::ProcessRule local(common::EDRLabel::Metadata{}, false, {}, {});
    auto parent = std::make_shared<ProcessRecord>(token(400));
    parent->matchingLabels = {propagating, local};
    auto child = std::make_shared<ProcessRecord>(token(401));
    child->setParent(parent);
    EXPECT_EQ(child->matchingLabels.size(), 1u);
    ASSERT_EQ(child->tags().size(), 1u);
    EXPECT_EQ(child->tags()[0].description(), "EDR: Shell");
    EXPECT_EQ(child->identityKey()[1], parent->idString());
}

// A record packs its arguments and environment straight from the message: the same as cutting and
// packing the lists the message gives, on texts with blanks, "=", repeated names, ill-formed
// UTF-8, NUL bytes and null tokens, and at the bounds.
TEST_F(ProcessRecordTest, PackedArgumentsAndEnvironmentAreThoseOfTheListsTheyReplace) {
    std::mt19937 random(77);
    const std::vector<std::string> pieces = {
        "a", "PATH", "=", "x=y", "HOME", "caf\u00e9", "\xff\xfe", "\n", std::string("nul\0cut", 7), "A", "B", " "};
    auto text = [&](std::size_t longest) {
        std::string made;
        const auto count = random() % 5;
        for (std::size_t i = 0; i < count; ++i) made += pieces[random() % pieces.size()];
        if (random() % 8 == 0) made += std::string(random() % longest, 'v');
        return made;
    };
    for (int round = 0; round < 300; ++round) {
        auto exec = execOf(30);
        exec.args.clear();
        exec.env.clear();
        const auto arguments = random() % 40;
        for (std::size_t i = 0; i < arguments; ++i) {
            exec.args.push_back(random() % 10 == 0 ? es::es_string_token_t::null()
                                                   : es::es_string_token_t::text(text(20000)));
        }
        const auto variables = random() % 60;
        for (std::size_t i = 0; i < variables; ++i) {
            exec.env.push_back(random() % 10 == 0 ? es::es_string_token_t::null()
                                                  : es::es_string_token_t::text(text(12000)));
        }
        EXPECT_EQ(ProcessRecord::packedArguments(exec),
                  ArgumentList(truncated(ProcessRecord::execArguments(exec), ProcessRecord::kMaxCmdlineSize)))
            << round;
        EXPECT_EQ(ProcessRecord::packedEnvironment(exec),
                  ProcessRecord::packEnvironment(ProcessRecord::execEnvironment(exec)))
            << round;
    }
}

}  // namespace
}  // namespace tarvelon::sysext
