#include "sysext/filter/filter_data_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/fake_code_identities.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
namespace ne = platform::network_extension;
using common::HostIsolationCommand;
using common::Rule;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ThrowsErrorCase;
using ::testing::UnorderedElementsAre;

Rule hostRule(std::string id, Rule::Action action, std::string host) {
    Rule rule;
    rule.id = std::move(id);
    rule.action = action;
    rule.remoteEndpointHostname = std::move(host);
    return rule;
}

std::shared_ptr<ne::FilterSocketFlow> flowTo(std::string host,
                                             ne::TrafficDirection direction = ne::TrafficDirection::outbound) {
    auto flow = std::make_shared<ne::FilterSocketFlow>();
    flow->localEndpoint = ne::HostEndpoint{"192.168.1.20", "50123"};
    flow->remoteEndpoint = ne::HostEndpoint{std::move(host), "443"};
    flow->socketFamily = ne::kSocketFamilyInet;
    flow->socketType = ne::kSocketTypeStream;
    flow->socketProtocol = ne::kProtocolTCP;
    flow->direction = direction;
    return flow;
}

class FilterDataProviderTest : public ::testing::Test {
protected:
    FilterDataProviderTest()
        : settings_(fnd::URL::fileURL(root_("/daemonconfig.json"))),
          controller_(std::make_shared<ne::RecordingFlowController>()) {
        FilterDataProvider::Collaborators collaborators;
        collaborators.settings = [this]() -> common::Settings& { return settings_; };
        collaborators.identities = &identities_;
        provider_ = FilterDataProvider::make(controller_, collaborators);
    }
    ~FilterDataProviderTest() override {
        if (FilterDataProvider::current() == provider_) provider_->stop(ne::ProviderStopReason::none);
    }

    void store(const HostIsolationCommand& command) {
        common::Settings::Store values;
        values.filterPreauthorizationStatus = common::FilterPreauthorizationStatus::approved;
        values.hostIsolationCommand = command;
        fnd::writeFileAtomically(root_("/daemonconfig.json"), fnd::encodeJSON(values));
    }
    void load(const HostIsolationCommand& command) {
        store(command);
        provider_->reloadHostIsolationRules();
    }
    ne::FilterNewFlowVerdict offer(const std::shared_ptr<ne::FilterFlow>& flow) {
        return provider_->handleNewFlow(flow);
    }
    std::vector<std::string> lines() const { return capture_.messages("filter-data-provider"); }
    std::vector<std::string> linesContaining(const std::string& text) const {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    testing::TempRoot root_;
    testing::LogCapture capture_;
    testing::FakeCodeIdentities identities_;
    common::Settings settings_;
    std::shared_ptr<ne::RecordingFlowController> controller_;
    std::shared_ptr<FilterDataProvider> provider_;
};

TEST_F(FilterDataProviderTest, NewFlowVerdicts) {
    const auto drop = [] {
        auto verdict = ne::FilterNewFlowVerdict::dropVerdict();
        verdict.setShouldReport(true);
        return verdict;
    }();
    const auto allow = [] {
        auto verdict = ne::FilterNewFlowVerdict::allowVerdict();
        verdict.setShouldReport(true);
        return verdict;
    }();
    struct Row {
        const char* name;
        HostIsolationCommand command;
        std::string host;
        ne::FilterNewFlowVerdict expected;
        bool recorded;
        std::string verdictLog;  // empty: no verdict is logged
        std::string loaded;
    };
    const std::vector<Row> rows = {
        {"block before allow",
         HostIsolationCommand::isolate({hostRule("b1", Rule::Action::block, "portal.example.com"),
                                        hostRule("a1", Rule::Action::allow, "portal.example.com")}),
         "portal.example.com", drop, false, "Verdict block [rule b1] for flow ", "Loaded 2 rules successfully."},
        {"allow rule", HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com")}),
         "portal.example.com", allow, true, "Verdict allow [rule a1] for flow ", "Loaded 1 rules successfully."},
        {"no match while isolating",
         HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com")}),
         "elsewhere.example", drop, false, "Verdict block [by default] for flow ", "Loaded 1 rules successfully."},
        {"empty rule list", HostIsolationCommand::isolate({}), "portal.example.com", drop, false,
         "Verdict block [by default] for flow ", "Loaded 0 rules successfully."},
        {"release", HostIsolationCommand::release(), "portal.example.com", allow, true, "",
         "Loaded 0 rules successfully."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        capture_.sink().clear();
        auto provider =
            FilterDataProvider::make(controller_, {[this]() -> common::Settings& { return settings_; }, &identities_});
        store(row.command);
        provider->reloadHostIsolationRules();
        const auto flow = flowTo(row.host);
        EXPECT_EQ(provider->handleNewFlow(flow), row.expected);
        EXPECT_EQ(provider->activeFlows().size(), row.recorded ? 1u : 0u);
        EXPECT_THAT(lines(), Contains(row.loaded));
        if (row.verdictLog.empty()) {
            EXPECT_THAT(lines(), Contains("Recording new flow " + flow->identifier + ": " + flow->description()));
        } else {
            EXPECT_THAT(lines(), Contains(row.verdictLog + flow->identifier + ": " + flow->description()));
        }
    }
}

TEST_F(FilterDataProviderTest, FlowsOfOtherKindsPassUnreportedAndUnrecorded) {
    for (const auto& command : {HostIsolationCommand::isolate({}), HostIsolationCommand::release()}) {
        load(command);
        const auto verdict = offer(std::make_shared<ne::FilterBrowserFlow>());
        EXPECT_EQ(verdict, ne::FilterNewFlowVerdict::allowVerdict());
        EXPECT_FALSE(verdict.shouldReport());
        EXPECT_THAT(provider_->activeFlows(), IsEmpty());
    }
    EXPECT_THAT(linesContaining("Unexpected"), ElementsAre("Unexpected NEFilterFlow type: FilterBrowserFlow",
                                                           "Unexpected NEFilterFlow type: FilterBrowserFlow"));
}

TEST_F(FilterDataProviderTest, IsolatingCutsRecordedFlowsItsRulesBlock) {
    load(HostIsolationCommand::release());
    const auto kept = flowTo("portal.example.com");
    const auto cut = flowTo("elsewhere.example", ne::TrafficDirection::inbound);
    offer(kept);
    offer(cut);
    ASSERT_THAT(provider_->activeFlows(), UnorderedElementsAre(kept, cut));

    const auto isolate = HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com")});
    load(isolate);
    auto updates = controller_->updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].flow, cut);
    EXPECT_EQ(updates[0].direction, ne::TrafficDirection::inbound);
    EXPECT_THAT(provider_->activeFlows(), ElementsAre(kept));

    // The same command again re-checks again; release leaves the recorded flows alone.
    load(isolate);
    load(HostIsolationCommand::release());
    EXPECT_THAT(provider_->activeFlows(), ElementsAre(kept));
    EXPECT_EQ(controller_->updates().size(), 1u);
    EXPECT_THAT(linesContaining("active flows"),
                ElementsAre("Re-evaluating 2 active flows", "Clearing 1 active flows that we denied",
                            "Re-evaluating 1 active flows", "Clearing 0 active flows that we denied"));
}

TEST_F(FilterDataProviderTest, InvalidRequirementEmptiesTheMatchersAndKeepsTheCommand) {
    const auto valid = HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com")});
    load(valid);
    auto bad = hostRule("a2", Rule::Action::allow, "portal.example.com");
    bad.codeSigning = "identifier \"com.example.*\"";
    store(HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com"), bad}));

    EXPECT_THAT(
        [&] { provider_->reloadHostIsolationRules(); },
        ThrowsErrorCase(FilterErrorCase::invalidRules, "invalidRules(Invalid characters in designated requirements.)"));
    EXPECT_EQ(provider_->matcherCount(), 0u);
    EXPECT_EQ(provider_->hostIsolationCommand(), valid);
    EXPECT_THAT(lines(), Contains("Loading rules failed: Invalid characters in designated requirements."));

    const auto flow = flowTo("portal.example.com");
    EXPECT_EQ(offer(flow).action(), ne::FilterNewFlowVerdict::Action::drop);
    EXPECT_THAT(lines(),
                Contains("Verdict block [by default] for flow " + flow->identifier + ": " + flow->description()));
}

TEST_F(FilterDataProviderTest, Reports) {
    load(HostIsolationCommand::release());
    const auto flow = flowTo("portal.example.com");
    offer(flow);
    struct Row {
        long event;
        std::shared_ptr<ne::FilterFlow> flow;
        std::string log;  // empty: nothing
        bool stillRecorded;
    };
    const std::vector<Row> rows = {
        {1, flow, "Handle report: new flow " + flow->identifier + ": action 1", true},
        {2, flow, "Handle report: decision on flow " + flow->identifier + ": action 1", true},
        {4, flow, "", true},
        {7, flow, "Received NEFilterReport with unexpected event: 7", true},
        {3, std::make_shared<ne::FilterBrowserFlow>(),
         "Exit early from handle(report:) event 3 with unexpected flow type", true},
        {2, nullptr, "Exit early from handle(report:) event 2 with unexpected flow type", true},
        {3, flow, "Handle report: closed flow " + flow->identifier, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.event);
        capture_.sink().clear();
        provider_->handleReport(ne::FilterReport{row.flow, row.event, 1});
        EXPECT_EQ(lines(), row.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.log});
        EXPECT_EQ(provider_->activeFlows().size(), row.stillRecorded ? 1u : 0u);
    }
}

TEST_F(FilterDataProviderTest, StartSetsCurrentAndStopNamesItsReason) {
    store(HostIsolationCommand::isolate({}));
    std::exception_ptr failure = std::make_exception_ptr(std::runtime_error("not called"));
    provider_->startFilter([&](std::exception_ptr error) { failure = error; });
    EXPECT_EQ(failure, nullptr);
    EXPECT_EQ(FilterDataProvider::current(), provider_);

    // The route reloads the running provider.
    store(HostIsolationCommand::release());
    hostIsolationCommandChanged();
    EXPECT_EQ(provider_->hostIsolationCommand(), HostIsolationCommand::release());

    const auto flow = flowTo("portal.example.com");
    offer(flow);
    bool stopped = false;
    provider_->stopFilter(ne::ProviderStopReason::providerDisabled, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(FilterDataProvider::current(), nullptr);
    EXPECT_EQ(provider_->matcherCount(), 0u);
    EXPECT_THAT(provider_->activeFlows(), ElementsAre(flow));
    EXPECT_THAT(lines(), Contains("Stopping network filter: NEProviderStopReason = 5 (provider failed)"));

    capture_.sink().clear();
    EXPECT_THAT([] { hostIsolationCommandChanged(); },
                ThrowsErrorCase(FilterErrorCase::noFilterDataProviderAvailable, "noFilterDataProviderAvailable"));
    EXPECT_EQ(capture_.messages("app-connection"),
              (std::vector<std::string>{"Extension received hostIsolationCommandChanged notification",
                                        "hostIsolationCommandChanged called but found no FilterDataProvider instance, "
                                        "network filter may not have loaded"}));

    const std::vector<std::pair<long, std::string>> names = {{0, "none"},
                                                             {1, "user initiated"},
                                                             {2, "provider failed"},
                                                             {5, "provider failed"},
                                                             {6, "authentication canceled"},
                                                             {9, "configuration disabled"},
                                                             {16, "app update"},
                                                             {17, "other"},
                                                             {-1, "other"}};
    for (const auto& [reason, name] : names) EXPECT_EQ(FilterDataProvider::stopReasonName(reason), name) << reason;
}

TEST_F(FilterDataProviderTest, FailedStartLeavesNoCurrentProvider) {
    auto bad = hostRule("a1", Rule::Action::allow, "portal.example.com");
    bad.codeSigning = "identifier \"a/b\"";
    store(HostIsolationCommand::isolate({bad}));
    std::exception_ptr failure;
    provider_->startFilter([&](std::exception_ptr error) { failure = error; });
    EXPECT_THAT([&] { std::rethrow_exception(failure); }, ThrowsErrorCase(FilterErrorCase::invalidRules));
    EXPECT_EQ(FilterDataProvider::current(), nullptr);
    EXPECT_THAT(lines(), Not(Contains("Set current instance")));
}

TEST(FilterDataProviderStart, WithoutSettingsFileCreatesItAndLetsFlowsPass) {
    testing::TempRoot root;
    testing::LogCapture capture;
    root.makeDirectory("/Library/Application Support/Tarvelon/TarvelonAgent");
    const auto provider = FilterDataProvider::make(std::make_shared<ne::RecordingFlowController>());
    provider->start();
    // The process's store created the file on first use, before the reload asked for "approved".
    const auto saved = fnd::decodeJSON<common::Settings::Store>(
        fnd::readFile(root("/Library/Application Support/Tarvelon/TarvelonAgent/daemonconfig.json")));
    EXPECT_EQ(saved.filterPreauthorizationStatus, common::FilterPreauthorizationStatus::notRequested);
    EXPECT_EQ(saved.hostIsolationCommand, HostIsolationCommand::release());
    const auto flow = flowTo("anywhere.example");
    EXPECT_EQ(provider->handleNewFlow(flow).action(), ne::FilterNewFlowVerdict::Action::allow);
    EXPECT_THAT(provider->activeFlows(), ElementsAre(flow));
    EXPECT_EQ(
        capture.messages("filter-data-provider"),
        (std::vector<std::string>{"Begin startFilter; syncing network filter settings", "Loading host isolation rules",
                                  "Loaded 0 rules successfully.", "Starting network filter", "Set current instance",
                                  "Recording new flow " + flow->identifier + ": " + flow->description()}));
    provider->stop(ne::ProviderStopReason::none);
}

// Flows from several threads while reloads alternate between isolating and releasing: a flow is
// judged either by the isolate pair or by release, never by a mix, and once the last isolate
// command is in force no recorded flow is one its rules block.
TEST_F(FilterDataProviderTest, ConcurrentFlowsNeverSeeAMixedPairAndNoneEscapesReevaluation) {
    const auto isolate = HostIsolationCommand::isolate({hostRule("a1", Rule::Action::allow, "portal.example.com")});
    capture_.sink().clear();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000 && !done.load(); ++i) {
                const auto flow = flowTo((i + t) % 2 == 0 ? "portal.example.com" : "elsewhere.example");
                offer(flow);
                if (i % 3 == 0) provider_->handleReport(ne::FilterReport{flow, 3, 0});
            }
        });
    }
    for (int round = 0; round < 40; ++round) load(round % 2 == 0 ? HostIsolationCommand::release() : isolate);
    done = true;
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(provider_->hostIsolationCommand(), isolate);
    for (const auto& flow : provider_->activeFlows()) {
        EXPECT_EQ(std::get<ne::HostEndpoint>(*flow->remoteEndpoint).hostname, "portal.example.com");
    }
    EXPECT_THAT(linesContaining("Verdict allow [by default]"), IsEmpty());
    EXPECT_THAT(linesContaining("Verdict block [rule"), IsEmpty());
}

}  // namespace
}  // namespace tarvelon::sysext
