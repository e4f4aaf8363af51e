// The network-extension driver against a fake daemon: its snapshot, the isolation calls and their
// checks, and the raw rule sets.

#include "agent/macos/sysex/network_extension_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos/sysex/sysex_test_support.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "testing/fake_daemon.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::agent::sysex {
namespace {

using ::testing::StartsWith;

// The contain-host task's form of its "rules" parameter: its own bytes, or "null" when absent.
class RawRules final : public vlib::firewalldriver::RuleSet {
public:
    explicit RawRules(std::optional<std::string> bytes) : bytes_(std::move(bytes)) {}
    gostd::Result<std::string> MarshalJSON() const override { return bytes_.value_or("null"); }
    std::optional<gostd::Error> UnmarshalJSON(std::string_view bytes) override {
        bytes_ = std::string(bytes);
        return std::nullopt;
    }

private:
    std::optional<std::string> bytes_;
};

class FailingRules final : public vlib::firewalldriver::RuleSet {
public:
    gostd::Result<std::string> MarshalJSON() const override { return gostd::Unexpected(gostd::Error("bad rules")); }
    std::optional<gostd::Error> UnmarshalJSON(std::string_view) override { return std::nullopt; }
};

v1::HostIsolationStatus isolation(v1::HostIsolationActivationStatus activation, std::string rules = "") {
    v1::HostIsolationStatus status;
    status.set_host_isolation_activation_status(activation);
    status.set_rules(std::move(rules));
    status.set_can_connect(true);
    status.set_can_dns(true);
    return status;
}

class Driver : public ::testing::Test {
protected:
    std::unique_ptr<NetworkExtensionDriver> create() {
        auto driver = NewNetworkExtensionDriver();
        EXPECT_TRUE(driver) << driver.error();
        return driver ? std::move(*driver) : nullptr;
    }

    testing::TempRoot root;
    testsupport::LogLines log;
    testing::FakeDaemon daemon;
};

TEST_F(Driver, TakesItsSnapshotFromOneStatusCall) {
    const std::string rules = R"([{"id":"allow-portal"},  {"id":"block"}])";
    v1::CheckSysextStatusResponse reply;
    *reply.mutable_host_isolation_status() = isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED, rules);
    daemon.setReply("CheckSysextStatus", reply);
    auto driver = create();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->Name(), "System Extension macOS Driver");
    EXPECT_TRUE(driver->Enabled());
    EXPECT_TRUE(driver->CanConnect());
    EXPECT_TRUE(driver->CanDns());
    EXPECT_EQ(*driver->Rules()->MarshalJSON(), rules);  // byte for byte, whitespace kept
    EXPECT_EQ(daemon.calls().size(), 1u);
    driver->Close();
}

TEST_F(Driver, WithoutAnIsolationStatusTheSnapshotIsEmpty) {
    v1::CheckSysextStatusResponse reply;
    reply.set_status(v1::SYSEXT_STATUS_NOT_INSTALLED);  // the driver is made whatever the state
    daemon.setReply("CheckSysextStatus", reply);
    auto driver = create();
    ASSERT_TRUE(driver);
    EXPECT_FALSE(driver->Enabled());
    EXPECT_FALSE(driver->CanConnect());
    EXPECT_FALSE(driver->CanDns());
    EXPECT_EQ(*driver->Rules()->MarshalJSON(), "null");
}

TEST_F(Driver, CreationFailsWhenTheStatusCallFails) {
    daemon.shutdown();
    auto driver = NewNetworkExtensionDriver();
    ASSERT_FALSE(driver);
    EXPECT_TRUE(driver.error().is(ErrConnect()));
    EXPECT_TRUE(driver.error().is(ErrGetSysextStatus()));
    EXPECT_THAT(driver.error().text(),
                StartsWith("failed to connect to gRPC: failed to get System Extension Status: rpc error: "));
    EXPECT_EQ(log.reports().size(), 1u);  // the client's report; the driver adds none
}

TEST_F(Driver, AReplacedFactoryMakesTheClientAndItsErrorIsReturnedUnchanged) {
    const gostd::Error refused("no client today");
    auto previous = SetClientFactory(
        [&] { return gostd::Result<std::unique_ptr<SystemExtensionClient>>(gostd::Unexpected(refused)); });
    auto driver = NewNetworkExtensionDriver();
    ASSERT_FALSE(driver);
    EXPECT_TRUE(driver.error().is(refused));
    EXPECT_EQ(driver.error().text(), "no client today");
    SetClientFactory(previous);
    EXPECT_TRUE(NewNetworkExtensionDriver());
}

TEST_F(Driver, IsolationSendsTheRulesAsTheyAreAndChecksTheActivation) {
    daemon.setReply("IsolateHost", [] {
        v1::IsolateHostResponse reply;
        *reply.mutable_host_isolation_status() = isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED, "[]");
        return reply;
    }());
    auto driver = create();
    ASSERT_TRUE(driver);
    const std::string rules = R"([ {"id": "allow-dns"} ])";
    EXPECT_FALSE(driver->IsolateWithRules(RawRules(rules)));
    EXPECT_EQ(daemon.lastRequest<v1::IsolateHostRequest>("IsolateHost")->rules(), rules);
    EXPECT_FALSE(driver->IsolateWithRules(RawRules(std::nullopt)));
    EXPECT_EQ(daemon.lastRequest<v1::IsolateHostRequest>("IsolateHost")->rules(), "null");

    const auto failed = driver->IsolateWithRules(FailingRules());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text(), "failed to isolate host: bad rules");
    EXPECT_TRUE(failed->is(ErrIsolateHost()));
    EXPECT_EQ(daemon.calls("IsolateHost").size(), 2u);  // nothing sent for rules that do not marshal
}

TEST_F(Driver, WrongActivationsAndDaemonTextsFailTheIsolationCalls) {
    struct Row {
        const char* name;
        const char* method;
        std::optional<v1::HostIsolationStatus> status;
        std::optional<std::string> error;
        std::optional<std::string> expected;  // none: success
    };
    const std::vector<Row> rows = {
        {"isolate refused before preauthorisation", "IsolateHost",
         isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED), "preauthorization required to isolate host",
         "preauthorization required to isolate host"},
        {"isolate answered not activated", "IsolateHost", isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED),
         std::nullopt,
         "isolation response is not correct, received host_isolation_activation_status: "
         "HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED can_connect: true can_dns: true"},
        {"isolate with an empty error text", "IsolateHost", isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED),
         "", std::nullopt},
        {"isolate without a status", "IsolateHost", std::nullopt, std::nullopt,
         "isolation response is not correct, received <nil>"},
        {"release answered unspecified", "ReleaseHost", isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_UNSPECIFIED),
         std::nullopt, "release response is not correct, received can_connect: true can_dns: true"},
        {"release answered activated", "ReleaseHost", isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED, "[1]"),
         std::nullopt,
         "release response is not correct, received host_isolation_activation_status: "
         "HOST_ISOLATION_ACTIVATION_STATUS_ACTIVATED rules: \"[1]\" can_connect: true can_dns: true"},
        {"release refused", "ReleaseHost", std::nullopt, "content filter reload failed",
         "content filter reload failed"},
        {"release", "ReleaseHost", isolation(v1::HOST_ISOLATION_ACTIVATION_STATUS_NOT_ACTIVATED, "[]"), std::nullopt,
         std::nullopt},
    };
    auto driver = create();
    ASSERT_TRUE(driver);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        v1::IsolateHostResponse reply;  // both replies share the field numbers
        if (row.status) *reply.mutable_host_isolation_status() = *row.status;
        if (row.error) reply.set_error(*row.error);
        daemon.setReply(row.method, reply);
        const auto failure = std::string(row.method) == "IsolateHost" ? driver->IsolateWithRules(RawRules("[]"))
                                                                      : driver->ReleaseWithRules(RawRules("[9]"));
        if (row.expected) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->text(), *row.expected);
        } else {
            EXPECT_FALSE(failure) << failure->text();
        }
    }
    // A release sends no rules.
    for (const auto& call : daemon.calls("ReleaseHost")) EXPECT_EQ(call.request, "");
}

TEST_F(Driver, TheOtherCallsFailOnlyWithANonEmptyDaemonText) {
    auto driver = create();
    ASSERT_TRUE(driver);
    const std::vector<std::pair<std::string, std::function<std::optional<gostd::Error>()>>> calls = {
        {"InstallSysext", [&] { return driver->InstallSysext(true); }},
        {"PreauthorizeNetworkFilter", [&] { return driver->PreauthorizeNetworkFilter(); }},
        {"EnableEDR", [&] { return driver->EnableEDR(); }},
        {"DisableEDR", [&] { return driver->DisableEDR(); }},
        {"PrepareForUninstall", [&] { return driver->PrepareForUninstall(); }},
    };
    for (const auto& [method, call] : calls) {
        SCOPED_TRACE(method);
        EXPECT_FALSE(call());  // an empty reply: success, whatever its `success` flag says
        daemon.setError(method, "");
        EXPECT_FALSE(call());
        daemon.setError(method, "extension is already installed and up-to-date");
        const auto failure = call();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->text(), "extension is already installed and up-to-date");
    }
    daemon.shutdown();
    const auto failure = driver->EnableEDR();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->is(ErrEnableEDR()));
}

TEST(NetworkExtensionRuleSet, ComparesBytesWithoutNormalising) {
    const NetworkExtensionRuleSet compact(R"([{"a":1}])");
    EXPECT_TRUE(compact.Equals(RawRules(R"([{"a":1}])")));
    EXPECT_FALSE(compact.Equals(RawRules(R"([ {"a": 1} ])")));
    EXPECT_FALSE(compact.Equals(FailingRules()));
    const NetworkExtensionRuleSet none;
    EXPECT_EQ(*none.MarshalJSON(), "null");
    EXPECT_FALSE(none.Equals(RawRules("null")));  // no bytes is not the bytes "null"
    EXPECT_FALSE(none.Equals(NetworkExtensionRuleSet()));

    NetworkExtensionRuleSet replaced;
    EXPECT_FALSE(replaced.UnmarshalJSON("not json at all"));
    EXPECT_EQ(*replaced.MarshalJSON(), "not json at all");
}

}  // namespace
}  // namespace tarvelon::agent::sysex
