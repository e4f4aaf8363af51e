#pragma once

// The provider side of the content filter, standing in for the platform's data provider: the
// system creates one provider in the extension while the filter is enabled, starts it, offers it
// every new flow and the flows' reports, and stops it with a reason. A provider changes the verdict
// of a flow it let pass through its flow controller (`updateFlow`).

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_extension/filter_flow.h"

namespace tarvelon::platform::network_extension {

// The verdict on a new flow: let it pass or drop it, and whether the system should send reports
// about it.
class FilterNewFlowVerdict {
public:
    enum class Action { allow, drop };

    static FilterNewFlowVerdict allowVerdict() { return FilterNewFlowVerdict(Action::allow); }
    static FilterNewFlowVerdict dropVerdict() { return FilterNewFlowVerdict(Action::drop); }

    Action action() const { return action_; }
    bool shouldReport() const { return shouldReport_; }
    void setShouldReport(bool shouldReport) { shouldReport_ = shouldReport; }

    friend bool operator==(const FilterNewFlowVerdict&, const FilterNewFlowVerdict&) = default;

private:
    explicit FilterNewFlowVerdict(Action action) : action_(action) {}
    Action action_;
    bool shouldReport_ = false;
};

// The verdict on a flow's data after it began; the filter only ever drops.
class FilterDataVerdict {
public:
    enum class Action { drop };
    static FilterDataVerdict dropVerdict() { return FilterDataVerdict(); }
    Action action() const { return Action::drop; }
    friend bool operator==(const FilterDataVerdict&, const FilterDataVerdict&) = default;
};

// The platform's numbers of report events and of filter actions.
enum class FilterReportEvent : long { newFlow = 1, dataDecision = 2, flowClosed = 3, statistics = 4 };
enum class FilterAction : long { invalid = 0, allow = 1, drop = 2, remediate = 3, filterData = 4 };

// What the system tells the provider about a flow after its verdict.
struct FilterReport {
    std::shared_ptr<FilterFlow> flow;  // none for some reports
    long event = 0;                    // a FilterReportEvent number, or another the provider does not know
    long action = 0;                   // a FilterAction number
};

// Why the system stops a provider: the platform's numbers.
enum class ProviderStopReason : long {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superseded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
};

// Applies verdicts that a provider changes after a flow began.
class FlowController {
public:
    virtual ~FlowController() = default;
    virtual void updateFlow(const std::shared_ptr<FilterSocketFlow>& flow, FilterDataVerdict verdict,
                            TrafficDirection direction) = 0;
};

// Keeps every `updateFlow` call, in order; tests and the flow test socket read them back.
class RecordingFlowController : public FlowController {
public:
    struct Update {
        std::shared_ptr<FilterSocketFlow> flow;
        FilterDataVerdict verdict;
        TrafficDirection direction = TrafficDirection::any;
    };

    void updateFlow(const std::shared_ptr<FilterSocketFlow>& flow, FilterDataVerdict verdict,
                    TrafficDirection direction) override;
    std::vector<Update> updates() const;

private:
    mutable std::mutex mutex_;  // guards updates_
    std::vector<Update> updates_;
};

// The base of a content-filter data provider: the four entry points the system calls. The system
// calls `handleNewFlow` and `handleReport` from its own thread, start and stop from another.
class FilterDataProvider {
public:
    using StartCompletion = std::function<void(std::exception_ptr)>;  // null: started
    using StopCompletion = std::function<void()>;

    explicit FilterDataProvider(std::shared_ptr<FlowController> controller) : controller_(std::move(controller)) {}
    virtual ~FilterDataProvider() = default;
    FilterDataProvider(const FilterDataProvider&) = delete;
    FilterDataProvider& operator=(const FilterDataProvider&) = delete;

    virtual void startFilter(StartCompletion completion) = 0;
    virtual void stopFilter(ProviderStopReason reason, StopCompletion completion) = 0;
    virtual FilterNewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) = 0;
    virtual void handleReport(const FilterReport& report) = 0;

    // Changes the verdict of a flow this provider let pass.
    void updateFlow(const std::shared_ptr<FilterSocketFlow>& flow, FilterDataVerdict verdict,
                    TrafficDirection direction) const {
        controller_->updateFlow(flow, verdict, direction);
    }

private:
    std::shared_ptr<FlowController> controller_;
};

}  // namespace tarvelon::platform::network_extension
