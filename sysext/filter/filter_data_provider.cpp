#include "sysext/filter/filter_data_provider.h"

#include "platform/oslog/logger.h"

namespace tarvelon::sysext {

namespace ne = platform::network_extension;
using common::HostIsolationCommand;
using common::Rule;
using common::RuleMatcher;

namespace {

const platform::oslog::Logger& providerLog() {
    static const platform::oslog::Logger logger("filter-data-provider");
    return logger;
}

const platform::oslog::Logger& connectionLog() {
    static const platform::oslog::Logger logger("com.tarvelon.sysext", "app-connection");
    return logger;
}

std::mutex currentMutex;  // guards currentProvider
std::shared_ptr<FilterDataProvider> currentProvider;

void setCurrent(std::shared_ptr<FilterDataProvider> provider) {
    std::lock_guard lock(currentMutex);
    currentProvider = std::move(provider);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string_view caseName(FilterErrorCase value) {
    switch (value) {
        case FilterErrorCase::invalidRules:
            return "invalidRules";
        case FilterErrorCase::missingDefaultAction:
            return "missingDefaultAction";
        case FilterErrorCase::noFilterDataProviderAvailable:
            return "noFilterDataProviderAvailable";
    }
    return {};
}

FilterError FilterError::invalidRules(std::exception_ptr cause) {
    const std::string text = describe(cause);
    return FilterError(FilterErrorCase::invalidRules, std::move(cause), text);
}

FilterError::FilterError(FilterErrorCase value, std::exception_ptr cause, const std::string& causeText)
    : TypedError(value, cause ? std::string(caseName(value)) + "(" + causeText + ")" : std::string(caseName(value))),
      cause_(std::move(cause)) {}

std::shared_ptr<FilterDataProvider> FilterDataProvider::make(std::shared_ptr<ne::FlowController> controller) {
    return make(std::move(controller), Collaborators{});
}

std::shared_ptr<FilterDataProvider> FilterDataProvider::make(std::shared_ptr<ne::FlowController> controller,
                                                             Collaborators collaborators) {
    return std::shared_ptr<FilterDataProvider>(new FilterDataProvider(std::move(controller), std::move(collaborators)));
}

FilterDataProvider::FilterDataProvider(std::shared_ptr<ne::FlowController> controller, Collaborators collaborators)
    : ne::FilterDataProvider(std::move(controller)),
      collaborators_(std::move(collaborators)),
      matchers_(std::make_shared<const Matchers>()) {}

std::shared_ptr<FilterDataProvider> FilterDataProvider::current() {
    std::lock_guard lock(currentMutex);
    return currentProvider;
}

void FilterDataProvider::startFilter(StartCompletion completion) {
    std::exception_ptr failure;
    try {
        start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (completion) completion(failure);
}

void FilterDataProvider::stopFilter(ne::ProviderStopReason reason, StopCompletion completion) {
    stop(reason);
    if (completion) completion();
}

void FilterDataProvider::start() {
    providerLog().log("Begin startFilter; syncing network filter settings");
    reloadHostIsolationRules();
    providerLog().log("Starting network filter");
    setCurrent(shared_from_this());
    providerLog().log("Set current instance");
}

void FilterDataProvider::stop(ne::ProviderStopReason reason) {
    {
        std::lock_guard lock(mutex_);
        matchers_ = std::make_shared<const Matchers>();
        hostIsolationCommand_ = HostIsolationCommand::release();
    }
    const long number = static_cast<long>(reason);
    providerLog().log("Stopping network filter: NEProviderStopReason = %ld (%{public}s)", number,
                      stopReasonName(number));
    {
        // Clear `current` only when it is this provider: a provider stopped after another started
        // must not hide the running one.
        std::lock_guard lock(currentMutex);
        if (currentProvider.get() == this) currentProvider.reset();
    }
    providerLog().log("Cleared current instance");
}

std::string_view FilterDataProvider::stopReasonName(long reason) {
    switch (reason) {
        case 0:
            return "none";
        case 1:
            return "user initiated";
        case 2:
        case 5:
            return "provider failed";
        case 3:
            return "no network available";
        case 4:
            return "unrecoverable network change";
        case 6:
            return "authentication canceled";
        case 7:
            return "configuration failed";
        case 8:
            return "idle timeout";
        case 9:
            return "configuration disabled";
        case 10:
            return "configuration removed";
        case 11:
            return "superseded";
        case 12:
            return "user logout";
        case 13:
            return "user switch";
        case 14:
            return "connection failed";
        case 15:
            return "sleep";
        case 16:
            return "app update";
        default:
            return "other";
    }
}

void FilterDataProvider::reloadHostIsolationRules() {
    std::lock_guard reloading(reloadMutex_);
    common::Settings& settings = collaborators_.settings();
    settings.loadOrCreate(common::FilterPreauthorizationStatus::approved);
    HostIsolationCommand command = settings.store().hostIsolationCommand;
    providerLog().info("Loading host isolation rules");

    std::shared_ptr<const Matchers> matchers;
    if (const auto* rules = command.rules()) {
        // Built outside the lock: compiling requirements takes time, and flows keep being judged by
        // the pair in force meanwhile.
        std::vector<RuleMatcher> built;
        built.reserve(rules->size());
        try {
            for (const Rule& rule : *rules) built.emplace_back(rule, *collaborators_.identities);
        } catch (const std::exception& e) {
            providerLog().error("Loading rules failed: %{public}@", e);
            install(std::make_shared<const Matchers>(), std::nullopt);
            throw FilterError::invalidRules(std::current_exception());
        }
        matchers = std::make_shared<const Matchers>(std::move(built));
    }
    const std::size_t count = matchers ? matchers->size() : matcherCount();
    providerLog().info("Loaded %ld rules successfully.", static_cast<long>(count));
    install(std::move(matchers), std::move(command));
}

void FilterDataProvider::install(std::shared_ptr<const Matchers> matchers,
                                 std::optional<HostIsolationCommand> command) {
    std::shared_ptr<const Matchers> inForce;
    HostIsolationCommand commandInForce = HostIsolationCommand::release();
    FlowSet flows;
    {
        std::lock_guard lock(mutex_);
        if (matchers) matchers_ = std::move(matchers);
        if (command) hostIsolationCommand_ = std::move(*command);
        if (!command || !hostIsolationCommand_.isIsolate()) return;
        inForce = matchers_;
        commandInForce = hostIsolationCommand_;
        flows = activeFlows_;
    }
    reevaluate(inForce, commandInForce, std::move(flows));
}

void FilterDataProvider::reevaluateActiveFlows() {
    std::shared_ptr<const Matchers> matchers;
    HostIsolationCommand command = HostIsolationCommand::release();
    FlowSet flows;
    {
        std::lock_guard lock(mutex_);
        matchers = matchers_;
        command = hostIsolationCommand_;
        flows = activeFlows_;
    }
    reevaluate(matchers, command, std::move(flows));
}

void FilterDataProvider::reevaluate(const std::shared_ptr<const Matchers>& matchers,
                                    const HostIsolationCommand& command, FlowSet flows) {
    // Judged against the pair that was installed with this snapshot: a flow recorded later was
    // already judged by that pair (or a newer one) when it arrived.
    providerLog().log("Re-evaluating %ld active flows", static_cast<long>(flows.size()));
    std::vector<std::shared_ptr<ne::FilterSocketFlow>> denied;
    for (const auto& flow : flows) {
        const Verdict decided = verdict(*matchers, command, *flow);
        logVerdict(decided.action, decided.matcher, *flow);
        if (decided.action == Rule::Action::block) denied.push_back(flow);
    }
    for (const auto& flow : denied) updateFlow(flow, ne::FilterDataVerdict::dropVerdict(), flow->direction);
    providerLog().log("Clearing %ld active flows that we denied", static_cast<long>(denied.size()));
    std::lock_guard lock(mutex_);
    for (const auto& flow : denied) activeFlows_.erase(flow);
}

FilterDataProvider::Verdict FilterDataProvider::verdict(const Matchers& matchers, const HostIsolationCommand& command,
                                                        const ne::FilterSocketFlow& flow) {
    if (const RuleMatcher* matcher = matchers.firstMatch(flow)) return Verdict{matcher->rule().action, matcher};
    return Verdict{command.isIsolate() ? Rule::Action::block : Rule::Action::allow, nullptr};
}

FilterDataProvider::Verdict FilterDataProvider::verdict(const ne::FilterSocketFlow& flow) const {
    std::lock_guard lock(mutex_);
    return verdict(*matchers_, hostIsolationCommand_, flow);
}

ne::FilterNewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<ne::FilterFlow>& flow) {
    auto socketFlow = std::dynamic_pointer_cast<ne::FilterSocketFlow>(flow);
    if (!socketFlow) {
        providerLog().log("Unexpected NEFilterFlow type: %s", flow ? flow->className() : std::string("nil"));
        return ne::FilterNewFlowVerdict::allowVerdict();
    }
    std::optional<Verdict> decided;
    std::shared_ptr<const Matchers> matchers;  // keeps the deciding matcher alive for the log
    {
        std::lock_guard lock(mutex_);
        if (hostIsolationCommand_.isIsolate()) {
            matchers = matchers_;
            decided = verdict(*matchers, hostIsolationCommand_, *socketFlow);
        }
        if (!decided || decided->action == Rule::Action::allow) activeFlows_.insert(socketFlow);
    }
    auto result = ne::FilterNewFlowVerdict::allowVerdict();
    if (decided) {
        logVerdict(decided->action, decided->matcher, *socketFlow);
        if (decided->action == Rule::Action::block) result = ne::FilterNewFlowVerdict::dropVerdict();
    } else if (platform::oslog::isEnabled(platform::oslog::Level::debug)) {
        providerLog().debug("Recording new flow %{public}s: %{public}@", socketFlow->identifier,
                            socketFlow->description());
    }
    result.setShouldReport(true);
    return result;
}

void FilterDataProvider::handleReport(const ne::FilterReport& report) {
    auto flow = std::dynamic_pointer_cast<ne::FilterSocketFlow>(report.flow);
    if (!flow) {
        providerLog().log("Exit early from handle(report:) event %ld with unexpected flow type", report.event);
        return;
    }
    switch (report.event) {
        case static_cast<long>(ne::FilterReportEvent::newFlow):
            providerLog().debug("Handle report: new flow %{public}s: action %ld", flow->identifier, report.action);
            return;
        case static_cast<long>(ne::FilterReportEvent::dataDecision):
            providerLog().debug("Handle report: decision on flow %{public}s: action %ld", flow->identifier,
                                report.action);
            return;
        case static_cast<long>(ne::FilterReportEvent::flowClosed): {
            providerLog().debug("Handle report: closed flow %{public}s", flow->identifier);
            std::lock_guard lock(mutex_);
            activeFlows_.erase(flow);
            return;
        }
        case static_cast<long>(ne::FilterReportEvent::statistics):
            return;
        default:
            providerLog().log("Received NEFilterReport with unexpected event: %ld", report.event);
    }
}

void FilterDataProvider::logVerdict(Rule::Action action, const RuleMatcher* matcher,
                                    const ne::FilterSocketFlow& flow) const {
    if (!platform::oslog::isEnabled(platform::oslog::Level::debug)) return;
    providerLog().debug("Verdict %{public}s [%{public}s] for flow %{public}s: %{public}@",
                        action == Rule::Action::block ? "block" : "allow",
                        matcher ? "rule " + matcher->rule().id : std::string("by default"), flow.identifier,
                        flow.description());
}

HostIsolationCommand FilterDataProvider::hostIsolationCommand() const {
    std::lock_guard lock(mutex_);
    return hostIsolationCommand_;
}

std::size_t FilterDataProvider::matcherCount() const {
    std::lock_guard lock(mutex_);
    return matchers_->size();
}

std::vector<std::shared_ptr<ne::FilterSocketFlow>> FilterDataProvider::activeFlows() const {
    std::lock_guard lock(mutex_);
    return {activeFlows_.begin(), activeFlows_.end()};
}

void hostIsolationCommandChanged() {
    connectionLog().log("Extension received hostIsolationCommandChanged notification");
    if (const auto provider = FilterDataProvider::current()) {
        provider->reloadHostIsolationRules();
        return;
    }
    connectionLog().error(
        "hostIsolationCommandChanged called but found no FilterDataProvider instance, network filter may not have "
        "loaded");
    throw FilterError::noFilterDataProviderAvailable();
}

}  // namespace tarvelon::sysext
