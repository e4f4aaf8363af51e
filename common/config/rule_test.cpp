#include "common/config/rule.h"

#include <gtest/gtest.h>

#include "platform/foundation/json.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;

TEST(Rule, JSONRoundTripKeepsEveryField) {
    const std::string json =
        R"({"id":"r1","action":"allow","remoteEndpointHostname":"portal.example.com","remoteEndpointPort":443,)"
        R"("localEndpointHostname":"10.0.0.2","localEndpointPort":-1,"codeSigning":"anchor apple",)"
        R"("socketFamily":"inet6","socketType":"stream","direction":"outbound","socketProtocol":"tcp"})";
    const Rule rule = fnd::decodeJSON<Rule>(json);
    EXPECT_EQ(rule.id, "r1");
    EXPECT_EQ(rule.action, Rule::Action::allow);
    EXPECT_EQ(rule.remoteEndpointHostname, "portal.example.com");
    EXPECT_EQ(rule.remoteEndpointPort, 443);
    EXPECT_EQ(rule.localEndpointPort, -1);
    EXPECT_EQ(rule.socketFamily, Rule::SocketFamily::inet6);
    EXPECT_EQ(rule.socketType, Rule::SocketType::stream);
    EXPECT_EQ(rule.direction, Rule::Direction::outbound);
    EXPECT_EQ(rule.socketProtocol, Rule::SocketProtocol::tcp);
    EXPECT_EQ(fnd::encodeJSON(rule), json);
    EXPECT_EQ(fnd::decodeJSON<Rule>(fnd::encodeJSON(rule)), rule);
}

TEST(Rule, NullReadsAsAbsentAndAbsentIsNotWritten) {
    const Rule rule = fnd::decodeJSON<Rule>(
        R"({"id":"r","action":"block","remoteEndpointPort":null,"codeSigning":null,"portal":{"x":1}})");
    EXPECT_EQ(rule.remoteEndpointPort, std::nullopt);
    EXPECT_EQ(rule.codeSigning, std::nullopt);
    EXPECT_EQ(fnd::encodeJSON(rule), R"({"id":"r","action":"block"})");
}

TEST(Rule, InvalidRulesFailToRead) {
    const char* invalid[] = {
        R"({"id":"r","action":"deny"})",
        R"({"id":"r","action":"Allow"})",
        R"({"id":"r","action":""})",
        R"({"action":"allow"})",
        R"({"id":"r"})",
        R"({"id":null,"action":"allow"})",
        R"({"id":"r","action":"allow","remoteEndpointPort":2147483648})",
        R"({"id":"r","action":"allow","remoteEndpointPort":-2147483649})",
        R"({"id":"r","action":"allow","remoteEndpointPort":"443"})",
        R"({"id":"r","action":"allow","localEndpointPort":443.5})",
        R"({"id":"r","action":"allow","socketFamily":"INET"})",
        R"({"id":"r","action":"allow","socketType":"raw"})",
        R"({"id":"r","action":"allow","direction":"any"})",
        R"({"id":"r","action":"allow","socketProtocol":"icmp"})",
        R"({"id":7,"action":"allow"})",
        R"(["r","allow"])",
    };
    for (const char* json : invalid) EXPECT_THROW(fnd::decodeJSON<Rule>(json), fnd::DecodingError) << json;
    EXPECT_EQ(
        fnd::decodeJSON<Rule>(R"({"id":"r","action":"allow","remoteEndpointPort":-2147483648})").remoteEndpointPort,
        INT32_MIN);
}

TEST(Rule, EqualityComparesTextsUnderCanonicalEquivalence) {
    Rule a;
    a.id = "r";
    a.action = Rule::Action::allow;
    a.remoteEndpointHostname = "caf\u00e9.example";
    Rule b = a;
    b.remoteEndpointHostname = "cafe\u0301.example";
    EXPECT_EQ(a, b);
    b.remoteEndpointHostname = "CAF\u00c9.example";
    EXPECT_NE(a, b);
    b = a;
    b.remoteEndpointHostname.reset();
    EXPECT_NE(a, b);
    b = a;
    b.direction = Rule::Direction::inbound;
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvelon::common
