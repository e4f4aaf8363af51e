#pragma once

// The content filter: while the network-filter settings hold an isolate command, every new socket
// flow takes the action of the first host-isolation rule that matches it and unmatched flows are
// dropped; while they hold release, every flow passes. Flows it let pass are remembered until they
// close, so that a new isolate command can cut those its rules block.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/config/network_filter_settings.h"
#include "common/config/rule_matcher.h"
#include "platform/foundation/typed_error.h"
#include "platform/network_extension/filter_provider.h"
#include "platform/security/code_signing.h"

namespace tarvelon::sysext {

enum class FilterErrorCase { invalidRules, missingDefaultAction, noFilterDataProviderAvailable };
std::string_view caseName(FilterErrorCase value);

// The filter's failures. They have no texts of their own: rendered, one is its case name, and
// `invalidRules` adds its cause's text in parentheses ("invalidRules(<cause>)"), which is what the
// daemon receives as the route's failure.
class FilterError : public platform::foundation::TypedError<FilterErrorCase> {
public:
    static FilterError invalidRules(std::exception_ptr cause);
    static FilterError missingDefaultAction() { return FilterError(FilterErrorCase::missingDefaultAction, {}); }
    static FilterError noFilterDataProviderAvailable() {
        return FilterError(FilterErrorCase::noFilterDataProviderAvailable, {});
    }
    // The underlying error of `invalidRules`; null otherwise.
    const std::exception_ptr& cause() const { return cause_; }

private:
    FilterError(FilterErrorCase value, std::exception_ptr cause, const std::string& causeText = {});
    std::exception_ptr cause_;
};

class FilterDataProvider : public platform::network_extension::FilterDataProvider,
                           public std::enable_shared_from_this<FilterDataProvider> {
public:
    struct Collaborators {
        // The settings store; by default the process's one.
        std::function<common::Settings&()> settings = []() -> common::Settings& { return common::Settings::shared(); };
        // Looks up the code identity behind a flow for rules with a requirement; must outlive the
        // provider.
        const platform::security::CodeIdentityProvider* identities = &platform::security::systemCodeIdentityProvider();
    };

    // The deciding action, and the matcher that decided (none: the default).
    struct Verdict {
        common::Rule::Action action = common::Rule::Action::allow;
        const common::RuleMatcher* matcher = nullptr;
    };

    // With the process's settings store and code identities.
    static std::shared_ptr<FilterDataProvider> make(
        std::shared_ptr<platform::network_extension::FlowController> controller);
    static std::shared_ptr<FilterDataProvider> make(
        std::shared_ptr<platform::network_extension::FlowController> controller, Collaborators collaborators);

    // The running provider of this process; none before a successful start and after stop.
    static std::shared_ptr<FilterDataProvider> current();

    void startFilter(StartCompletion completion) override;
    void stopFilter(platform::network_extension::ProviderStopReason reason, StopCompletion completion) override;
    platform::network_extension::FilterNewFlowVerdict handleNewFlow(
        const std::shared_ptr<platform::network_extension::FilterFlow>& flow) override;
    void handleReport(const platform::network_extension::FilterReport& report) override;

    // The start and stop operations that the entry points run.
    void start();
    void stop(platform::network_extension::ProviderStopReason reason);

    // Re-reads the settings store, rebuilds the matchers and applies the command; an isolate command
    // re-checks the recorded flows. Throws FilterError(invalidRules) when a rule cannot be matched:
    // the matchers are then empty and the command in force stays.
    void reloadHostIsolationRules();

    // The verdict against the matchers and command in force.
    Verdict verdict(const platform::network_extension::FilterSocketFlow& flow) const;

    // Re-checks the recorded flows against the matchers and command in force.
    void reevaluateActiveFlows();

    void logVerdict(common::Rule::Action action, const common::RuleMatcher* matcher,
                    const platform::network_extension::FilterSocketFlow& flow) const;

    // For tests: copies of the state.
    common::HostIsolationCommand hostIsolationCommand() const;
    std::size_t matcherCount() const;
    std::vector<std::shared_ptr<platform::network_extension::FilterSocketFlow>> activeFlows() const;

    // The logged name of a stop reason number.
    static std::string_view stopReasonName(long reason);

private:
    using Matchers = common::IndexedRules;
    using FlowSet = std::unordered_set<std::shared_ptr<platform::network_extension::FilterSocketFlow>>;

    FilterDataProvider(std::shared_ptr<platform::network_extension::FlowController> controller,
                       Collaborators collaborators);

    // The verdict of `flow` against one pair of matchers and command.
    static Verdict verdict(const Matchers& matchers, const common::HostIsolationCommand& command,
                           const platform::network_extension::FilterSocketFlow& flow);
    // Installs a pair of matchers and command (both at once, so that no verdict sees one without the
    // other) and, for an isolate command, re-checks the recorded flows against that pair.
    void install(std::shared_ptr<const Matchers> matchers, std::optional<common::HostIsolationCommand> command);
    void reevaluate(const std::shared_ptr<const Matchers>& matchers, const common::HostIsolationCommand& command,
                    FlowSet flows);

    Collaborators collaborators_;
    // Held across a whole reload so that reloads apply in the order they read the store.
    std::mutex reloadMutex_;
    // Guards matchers_, hostIsolationCommand_ and activeFlows_. Never held while calling the flow
    // controller or reading settings; verdicts of new flows are computed under it, so a flow is
    // either judged by the pair a re-evaluation installs or was recorded before it.
    mutable std::mutex mutex_;
    std::shared_ptr<const Matchers> matchers_;
    common::HostIsolationCommand hostIsolationCommand_ = common::HostIsolationCommand::release();
    FlowSet activeFlows_;
};

// The extension's handler of "hostIsolationCommandChanged": makes the running content filter reload
// its rules. Throws the reload's FilterError, or FilterError(noFilterDataProviderAvailable) when no
// filter runs.
void hostIsolationCommandChanged();

}  // namespace tarvelon::sysext
