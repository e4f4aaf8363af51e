#include "common/config/rule_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "platform/foundation/file_system.h"
#include "testing/fake_code_identities.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace ne = platform::network_extension;
namespace sec = platform::security;

// Identities by pid; any other pid is no process at all.
using FakeIdentities = testing::FakeCodeIdentities;

Rule rule(std::string id = "r1") {
    Rule r;
    r.id = std::move(id);
    r.action = Rule::Action::allow;
    return r;
}

ne::FilterSocketFlow flow() {
    ne::FilterSocketFlow f;
    f.localEndpoint = ne::HostEndpoint{"192.168.1.20", "50123"};
    f.remoteEndpoint = ne::HostEndpoint{"portal.example.com", "443"};
    f.socketFamily = ne::kSocketFamilyInet;
    f.socketType = ne::kSocketTypeStream;
    f.socketProtocol = ne::kProtocolTCP;
    f.direction = ne::TrafficDirection::outbound;
    return f;
}

std::vector<std::uint8_t> tokenFor(pid_t pid) { return sec::AuditToken::forProcess(pid).bytes(); }

std::string requirementError(const std::string& text) {
    try {
        AppFilter::makeRequirement(text);
    } catch (const AppFilter::Error& e) {
        EXPECT_EQ(e.value(), AppFilter::CodeSigningError::InvalidRequirement);
        return e.what();
    }
    return "compiled";
}

TEST(RuleMatcher, BareRuleMatchesEveryFlowWithHostEndpoints) {
    testing::LogCapture capture;
    FakeIdentities identities;
    const RuleMatcher matcher(rule(), identities);
    EXPECT_TRUE(matcher.matches(flow()));
    auto inbound = flow();
    inbound.direction = ne::TrafficDirection::inbound;
    inbound.socketFamily = ne::kSocketFamilyInet6;
    inbound.socketProtocol = ne::kProtocolUDP;
    EXPECT_TRUE(matcher.matches(inbound));

    auto other = flow();
    other.remoteEndpoint = ne::OtherEndpoint{"https://portal.example.com"};
    EXPECT_FALSE(matcher.matches(other));
    other = flow();
    other.localEndpoint.reset();
    EXPECT_FALSE(matcher.matches(other));
    EXPECT_EQ(capture.messages("rule-matcher"),
              (std::vector<std::string>{"Returning false because local or remote endpoint was nil",
                                        "Returning false because local or remote endpoint was nil"}));
}

TEST(RuleMatcher, HostnamesMatchExactlyUnderCanonicalEquivalence) {
    FakeIdentities identities;
    struct Case {
        const char* ruleName;
        const char* flowName;
        bool matches;
    };
    const Case cases[] = {
        {"portal.example.com", "portal.example.com", true},
        {"portal.example.com", "Portal.Example.com", false},
        {"portal.example.com", "portal.example.com.", false},
        {"portal.example.com", " portal.example.com", false},
        {"*.example.com", "portal.example.com", false},
        {"caf\u00e9.example", "cafe\u0301.example", true},
        {"cafe\u0301.example", "caf\u00e9.example", true},
        {"K.example", "\u212a.example", true},  // KELVIN SIGN is canonically "K"
        {"caf\u00e9.example", "CAF\u00c9.example", false},
        {"\xff.example", "\xfe.example", false},  // malformed text equals only itself
        {"\xff.example", "\xff.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ruleName << " / " << c.flowName);
        Rule remote = rule();
        remote.remoteEndpointHostname = c.ruleName;
        auto f = flow();
        f.remoteEndpoint = ne::HostEndpoint{c.flowName, "443"};
        EXPECT_EQ(RuleMatcher(remote, identities).matches(f), c.matches) << "remote";
        EXPECT_EQ(IndexedRules({RuleMatcher(remote, identities)}).firstMatch(f) != nullptr, c.matches) << "indexed";

        Rule local = rule();
        local.localEndpointHostname = c.ruleName;
        f = flow();
        f.localEndpoint = ne::HostEndpoint{c.flowName, "50123"};
        EXPECT_EQ(RuleMatcher(local, identities).matches(f), c.matches) << "local";
    }
}

TEST(RuleMatcher, PortGrammar) {
    FakeIdentities identities;
    struct Case {
        const char* text;
        std::optional<std::int32_t> port;
    };
    const Case cases[] = {
        {"443", 443},
        {"+443", 443},
        {"0443", 443},
        {"000000000000443", 443},
        {"-1", -1},
        {"-0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" 443", std::nullopt},
        {"443 ", std::nullopt},
        {"443a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-443", std::nullopt},
        {"++443", std::nullopt},
        {"0x1bb", std::nullopt},
        {"4\u0664\u0663", std::nullopt},
        {"https", std::nullopt},
    };
    Rule remote = rule();
    remote.remoteEndpointPort = 443;
    Rule local = rule();
    local.localEndpointPort = 443;
    const RuleMatcher remoteMatcher(remote, identities);
    const RuleMatcher localMatcher(local, identities);
    for (const auto& c : cases) {
        EXPECT_EQ(parsePort(c.text), c.port) << '"' << c.text << '"';
        auto f = flow();
        f.remoteEndpoint = ne::HostEndpoint{"portal.example.com", c.text};
        EXPECT_EQ(remoteMatcher.matches(f), c.port == 443) << '"' << c.text << '"';
        f = flow();
        f.localEndpoint = ne::HostEndpoint{"192.168.1.20", c.text};
        EXPECT_EQ(localMatcher.matches(f), c.port == 443) << "local \"" << c.text << '"';
    }
    // Without a port condition the port text is never read.
    auto f = flow();
    f.localEndpoint = ne::HostEndpoint{"192.168.1.20", "letters"};
    EXPECT_TRUE(remoteMatcher.matches(f));
}

TEST(RuleMatcher, FamilyTypeProtocolAndDirection) {
    FakeIdentities identities;
    Rule r = rule();
    r.socketFamily = Rule::SocketFamily::inet6;
    r.socketType = Rule::SocketType::dgram;
    r.socketProtocol = Rule::SocketProtocol::udp;
    r.direction = Rule::Direction::inbound;
    const RuleMatcher matcher(r, identities);
    EXPECT_EQ(matcher.socketFamily(), 30);
    EXPECT_EQ(matcher.socketType(), 2);
    EXPECT_EQ(matcher.socketProtocol(), 17);
    EXPECT_EQ(matcher.trafficDirection(), ne::TrafficDirection::inbound);

    ne::FilterSocketFlow good = flow();
    good.socketFamily = 30;
    good.socketType = 2;
    good.socketProtocol = 17;
    good.direction = ne::TrafficDirection::inbound;
    EXPECT_TRUE(matcher.matches(good));

    struct Case {
        const char* name;
        void (*change)(ne::FilterSocketFlow&);
    };
    const Case mismatches[] = {
        {"Linux AF_INET6", [](ne::FilterSocketFlow& f) { f.socketFamily = 10; }},
        {"inet", [](ne::FilterSocketFlow& f) { f.socketFamily = 2; }},
        {"stream", [](ne::FilterSocketFlow& f) { f.socketType = 1; }},
        {"tcp", [](ne::FilterSocketFlow& f) { f.socketProtocol = 6; }},
        {"outbound", [](ne::FilterSocketFlow& f) { f.direction = ne::TrafficDirection::outbound; }},
        {"any direction", [](ne::FilterSocketFlow& f) { f.direction = ne::TrafficDirection::any; }},
    };
    for (const auto& c : mismatches) {
        auto f = good;
        c.change(f);
        EXPECT_FALSE(matcher.matches(f)) << c.name;
    }

    // An outbound-only allow rule never lets an inbound flow in.
    Rule outbound = rule();
    outbound.direction = Rule::Direction::outbound;
    auto inbound = flow();
    inbound.direction = ne::TrafficDirection::inbound;
    EXPECT_FALSE(RuleMatcher(outbound, identities).matches(inbound));
    EXPECT_TRUE(RuleMatcher(outbound, identities).matches(flow()));
}

TEST(RuleMatcher, RequirementTexts) {
    EXPECT_EQ(requirementError("identifier \"com.example/app\""), "Invalid characters in designated requirements.");
    EXPECT_EQ(requirementError("identifier \"com.example.*\""), "Invalid characters in designated requirements.");
    EXPECT_EQ(requirementError("anchor apple and"),
              "Error creating designated requirement: invalid or corrupted code requirement(s)");
    EXPECT_EQ(requirementError(""), "Error creating designated requirement: invalid or corrupted code requirement(s)");
    EXPECT_EQ(requirementError("anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\""), "compiled");

    FakeIdentities identities;
    Rule r = rule();
    r.codeSigning = "identifier /usr/bin/curl";
    EXPECT_THAT([&] { RuleMatcher matcher(r, identities); },
                testing::ThrowsErrorCase(AppFilter::CodeSigningError::InvalidRequirement,
                                         "Invalid characters in designated requirements."));
    r.codeSigning = "identifier \"com.example.app\"";
    const RuleMatcher matcher(r, identities);
    ASSERT_TRUE(matcher.appFilter());
    EXPECT_EQ(matcher.appFilter()->requirementString(), "identifier \"com.example.app\"");
    EXPECT_FALSE(RuleMatcher(rule(), identities).appFilter());
}

TEST(RuleMatcher, CodeSigningIsCheckedLastAgainstTheSourceApplication) {
    testing::LogCapture capture;
    FakeIdentities identities;
    identities.set(100, {"/Applications/App", testing::teamSignature("com.example.app", "ABCDE12345")});
    identities.set(200, {"/usr/local/bin/other", testing::teamSignature("com.example.other", "ZZZZZ99999")});
    identities.set(300, {"/tmp/unsigned", std::nullopt});
    Rule r = rule("app-only");
    r.remoteEndpointPort = 443;
    r.codeSigning = "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";
    const RuleMatcher matcher(r, identities);

    auto f = flow();
    f.sourceAppAuditToken = tokenFor(100);
    EXPECT_TRUE(matcher.matches(f));
    EXPECT_EQ(
        capture.messages("rule-matcher"),
        (std::vector<std::string>{"Rule app-only is checking codesigning for flow", "Codesign check result: true"}));

    struct Case {
        std::optional<std::vector<std::uint8_t>> token;
        std::vector<std::string> filterLog;
    };
    const Case failures[] = {
        {tokenFor(200), {"Error validating SecCode: code failed to satisfy specified code requirement(s)"}},
        {tokenFor(300), {"Error validating SecCode: code object is not signed at all"}},
        {tokenFor(400), {"Error getting SecCode: host has no guest with the requested attributes"}},
        {std::vector<std::uint8_t>(4), {"Error getting SecCode: given attribute values are invalid"}},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.filterLog.front());
        capture.sink().clear();
        f.sourceAppAuditToken = c.token;
        EXPECT_FALSE(matcher.matches(f));
        EXPECT_EQ(capture.messages("network-filter"), c.filterLog);
        EXPECT_EQ(capture.messages("rule-matcher"),
                  (std::vector<std::string>{"Rule app-only is checking codesigning for flow",
                                            "Codesign check result: false"}));
    }

    // No audit token: no match, nothing logged, no lookup.
    capture.sink().clear();
    const int lookups = identities.lookups();
    f.sourceAppAuditToken.reset();
    EXPECT_FALSE(matcher.matches(f));
    EXPECT_FALSE(matcher.checkCodeSigning(f));
    EXPECT_TRUE(capture.messages().empty());
    // A flow that fails an earlier condition never reaches the identity lookup.
    f.sourceAppAuditToken = tokenFor(100);
    f.remoteEndpoint = ne::HostEndpoint{"portal.example.com", "80"};
    EXPECT_FALSE(matcher.matches(f));
    EXPECT_EQ(identities.lookups(), lookups);
}

// Rules that share a flow's context look its code identity up once between them, found or not.
TEST(RuleMatcher, OneIdentityLookupPerFlowAcrossRules) {
    testing::LogCapture capture;
    FakeIdentities identities;
    identities.set(100, {"/Applications/App", testing::teamSignature("com.example.app", "ABCDE12345")});
    std::vector<RuleMatcher> matchers;
    for (const char* team : {"ZZZZZ00001", "ZZZZZ00002", "ABCDE12345"}) {
        Rule r = rule(team);
        r.codeSigning = std::string("anchor apple generic and certificate leaf[subject.OU] = \"") + team + "\"";
        matchers.emplace_back(r, identities);
    }
    for (const pid_t pid : {100, 400}) {
        auto f = flow();
        f.sourceAppAuditToken = tokenFor(pid);
        const int before = identities.lookups();
        FlowContext context;
        std::vector<bool> results;
        for (const auto& matcher : matchers) results.push_back(matcher.matches(f, context));
        EXPECT_EQ(results, (std::vector<bool>{false, false, pid == 100})) << pid;
        EXPECT_EQ(identities.lookups(), before + 1) << pid;
    }
}

TEST(IndexedRules, FirstMatchInTheListsOrderAcrossNamedAndUnnamedHosts) {
    FakeIdentities identities;
    const auto make = [&](std::string id, std::optional<std::string> host, std::optional<std::int32_t> port) {
        Rule r = rule(std::move(id));
        r.remoteEndpointHostname = std::move(host);
        r.remoteEndpointPort = port;
        return RuleMatcher(r, identities);
    };
    std::vector<RuleMatcher> matchers;
    matchers.push_back(make("a-80", "a.example", 80));
    matchers.push_back(make("any-8080", std::nullopt, 8080));
    matchers.push_back(make("cafe-443", "caf\u00e9.example", 443));
    matchers.push_back(make("a-any", "a.example", std::nullopt));
    matchers.push_back(make("any-any", std::nullopt, std::nullopt));
    matchers.push_back(make("a-443", "a.example", 443));  // never reached: "a-any" comes first
    const IndexedRules rules(std::move(matchers));
    ASSERT_EQ(rules.size(), 6u);

    struct Case {
        const char* host;
        const char* port;
        const char* decidedBy;
    };
    const Case cases[] = {
        {"a.example", "80", "a-80"},
        {"a.example", "8080", "any-8080"},
        {"a.example", "443", "a-any"},
        {"cafe\u0301.example", "443", "cafe-443"},
        {"caf\u00e9.example", "8080", "any-8080"},
        {"caf\u00e9.example", "22", "any-any"},
        {"b.example", "80", "any-any"},
    };
    for (const auto& c : cases) {
        auto f = flow();
        f.remoteEndpoint = ne::HostEndpoint{c.host, c.port};
        const RuleMatcher* decided = rules.firstMatch(f);
        ASSERT_NE(decided, nullptr) << c.host << ":" << c.port;
        EXPECT_EQ(decided->rule().id, c.decidedBy) << c.host << ":" << c.port;
    }

    // Without the rules naming no host, a flow to another host meets no rule; neither does a flow
    // without host endpoints.
    const IndexedRules named({make("a-any", "a.example", std::nullopt)});
    auto elsewhere = flow();
    elsewhere.remoteEndpoint = ne::HostEndpoint{"b.example", "80"};
    EXPECT_EQ(named.firstMatch(elsewhere), nullptr);
    auto other = flow();
    other.remoteEndpoint = ne::OtherEndpoint{"https://a.example"};
    EXPECT_EQ(rules.firstMatch(other), nullptr);
    EXPECT_EQ(IndexedRules().firstMatch(flow()), nullptr);
}

TEST(RuleMatcher, CodeSigningWithTheSystemsIdentities) {
    testing::TempRoot root;
    const std::string self = platform::foundation::resolvingSymlinks("/proc/self/exe");
    sec::SigningDatabase::write({{self, testing::teamSignature("com.tarvelon.tests", "TEAM000001")}});
    Rule r = rule();
    r.codeSigning = "identifier \"com.tarvelon.tests\" and certificate leaf[subject.OU] = \"TEAM000001\"";
    auto f = flow();
    f.sourceAppAuditToken = tokenFor(::getpid());
    EXPECT_TRUE(RuleMatcher(r).matches(f));
    r.codeSigning = "identifier \"com.tarvelon.other\"";
    EXPECT_FALSE(RuleMatcher(r).matches(f));
}

}  // namespace
}  // namespace tarvelon::common
