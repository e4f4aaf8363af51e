// The firewall snapshot against a fake daemon, and the public-DNS check against a loopback DNS stub.

#include "agent/host/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos/sysex/network_extension_driver.h"
#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/dns_stub.h"
#include "testing/fake_daemon.h"
#include "testing/temp_root.h"
#include "vlib/settings/settings.h"

namespace tarvelon::agent {
namespace {

using ::testing::StartsWith;
namespace v1 = ::tarvelon::agent::darwin::v1;

FirewallProbes fixedProbes(bool connect, bool dns) {
    return FirewallProbes{[connect] { return connect; }, [dns] { return dns; }};
}

TEST(Firewall, WithoutTheDaemonTheSnapshotKeepsTheProbesAndOneFailure) {
    testing::TempRoot root;
    sysex::testsupport::LogLines log;
    const Firewall first = GetFirewall(fixedProbes(true, false));
    EXPECT_TRUE(first.CanConnect);
    EXPECT_FALSE(first.CanDns);
    EXPECT_EQ(first.Driver, "");
    EXPECT_FALSE(first.Rules);
    ASSERT_EQ(first.Errors.size(), 1u);
    EXPECT_THAT(first.Errors[0].text(), StartsWith("failed to connect to gRPC: failed to get System Extension Status"));
    EXPECT_EQ(*vlib::json::Marshal(first),
              R"({"driver":"","rules":null,"enabled":false,"can_dns":false,"can_connect":true})");

    // Two such snapshots with equal flags are equal although their failures were not compared.
    const Firewall second = GetFirewall(fixedProbes(true, false));
    EXPECT_TRUE(firewallsEqual(&first, &second));
    EXPECT_FALSE(firewallsEqual(&first, nullptr));
    EXPECT_TRUE(firewallsEqual(nullptr, nullptr));
}

TEST(Firewall, TheDriverReplacesTheProbesAndFillsThePlatformPart) {
    testing::TempRoot root;
    testing::FakeDaemon daemon;
    v1::CheckSysextStatusResponse reply;
    auto* isolation = reply.mutable_host_isolation_status();
    isolation->set_host_isolation_activation_status(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED);
    isolation->set_rules(R"([ {"id": "allow-dns"} ])");
    isolation->set_can_dns(true);
    daemon.setReply("CheckSysextStatus", reply);
    const Firewall snapshot = GetFirewall(fixedProbes(true, false));
    EXPECT_TRUE(snapshot.Errors.empty());
    EXPECT_EQ(snapshot.Driver, "System Extension macOS Driver");
    EXPECT_TRUE(snapshot.Enabled);
    EXPECT_FALSE(snapshot.CanConnect);
    EXPECT_TRUE(snapshot.CanDns);
    // The rules are written as they write themselves, compacted as any marshalled value is.
    EXPECT_EQ(*vlib::json::Marshal(snapshot),
              R"({"driver":"System Extension macOS Driver","rules":[{"id":"allow-dns"}],"enabled":true,)"
              R"("can_dns":true,"can_connect":false})");
    EXPECT_EQ(daemon.calls().size(), 1u);
}

TEST(Firewall, EqualityComparesRulesOnlyWhenBothHaveThem) {
    auto rules = [](const std::string& bytes) { return std::make_shared<sysex::NetworkExtensionRuleSet>(bytes); };
    Firewall base;
    base.Driver = "System Extension macOS Driver";
    base.Rules = rules("[1]");
    base.Enabled = true;

    struct Row {
        const char* name;
        std::function<void(Firewall&)> change;
        bool equal;
    };
    const std::vector<Row> rows = {
        {"same", [](Firewall&) {}, true},
        {"other failures", [](Firewall& f) { f.Errors.push_back(platform::gostd::Error("x")); }, true},
        {"enabled", [](Firewall& f) { f.Enabled = false; }, false},
        {"can connect", [](Firewall& f) { f.CanConnect = true; }, false},
        {"can resolve", [](Firewall& f) { f.CanDns = true; }, false},
        {"driver name", [](Firewall& f) { f.Driver = "other"; }, false},
        {"rules with other whitespace", [&](Firewall& f) { f.Rules = rules("[ 1 ]"); }, false},
        {"no rules", [](Firewall& f) { f.Rules.reset(); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Firewall other = base;
        other.Rules = rules("[1]");
        row.change(other);
        EXPECT_EQ(base.Equals(&other), row.equal);
        EXPECT_EQ(other.Equals(&base), row.equal);
    }
    // Without rules on either side the driver names are not compared.
    Firewall a, b;
    a.Driver = "one";
    b.Driver = "two";
    EXPECT_TRUE(a.Equals(&b));
}

class PublicDNS : public ::testing::Test {
protected:
    void pointAt(const testing::DnsStub& stub) {
        vlib::settings::Settings changed = vlib::settings::Get();
        changed.publicResolverAddress = "127.0.0.1";
        changed.publicResolverDNSPort = stub.port();
        changed.portalDomain = "portal.tarvelon.test";
        vlib::settings::Configure(changed);
    }
    ~PublicDNS() override { vlib::settings::Configure(saved_); }

private:
    vlib::settings::Settings saved_ = vlib::settings::Get();
};

TEST_F(PublicDNS, AnAnsweringResolverPasses) {
    testing::DnsStub stub(std::map<std::string, std::string>{{"portal.tarvelon.test", "127.0.0.1"}});
    pointAt(stub);
    EXPECT_EQ(CheckPublicDNS(vlib::context::Background()), (std::pair<bool, std::string>{true, ""}));
    EXPECT_GE(stub.queries(), 1);
}

TEST_F(PublicDNS, ARefusalOrSilenceFailsWithTheResolutionError) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "refusing");
        testing::DnsStub stub(std::map<std::string, std::string>{},
                              silent);  // NXDOMAIN for every name, or no answer at all
        pointAt(stub);
        const auto [resolved, message] = CheckPublicDNS(vlib::context::Background());
        EXPECT_FALSE(resolved);
        EXPECT_THAT(message, StartsWith("DNS resolution failed: lookup portal.tarvelon.test on 127.0.0.1:"));
    }
}

TEST_F(PublicDNS, ACancelledLookupIsNoVerdict) {
    testing::DnsStub stub(std::map<std::string, std::string>{}, true);
    pointAt(stub);
    auto [context, cancel] = vlib::context::WithCancel(vlib::context::Background());
    cancel();
    EXPECT_EQ(CheckPublicDNS(context), (std::pair<bool, std::string>{true, ""}));
}

}  // namespace
}  // namespace tarvelon::agent
