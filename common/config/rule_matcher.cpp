#include "common/config/rule_matcher.h"

#include "common/labels/canonical_text.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace ne = platform::network_extension;
namespace sec = platform::security;

namespace {

const platform::oslog::Logger& matcherLog() {
    static const platform::oslog::Logger logger("rule-matcher");
    return logger;
}

const platform::oslog::Logger& filterLog() {
    static const platform::oslog::Logger logger("network-filter");
    return logger;
}

std::string messageFor(sec::OSStatus status) {
    return sec::copyErrorMessageString(status).value_or("OSStatus " + std::to_string(status));
}

std::int32_t code(Rule::SocketFamily family) {
    return family == Rule::SocketFamily::inet ? ne::kSocketFamilyInet : ne::kSocketFamilyInet6;
}
std::int32_t code(Rule::SocketType type) {
    return type == Rule::SocketType::stream ? ne::kSocketTypeStream : ne::kSocketTypeDgram;
}
std::int32_t code(Rule::SocketProtocol protocol) {
    return protocol == Rule::SocketProtocol::tcp ? ne::kProtocolTCP : ne::kProtocolUDP;
}
ne::TrafficDirection code(Rule::Direction direction) {
    return direction == Rule::Direction::inbound ? ne::TrafficDirection::inbound : ne::TrafficDirection::outbound;
}

template <class E>
auto codeOf(const std::optional<E>& value) -> std::optional<decltype(code(*value))> {
    if (!value) return std::nullopt;
    return code(*value);
}

// `canonicalRuleName` is the rule's name in canonical form.
bool hostnameMatches(const std::string& canonicalRuleName, const std::string& flowName) {
    if (canonicalRuleName == flowName) return true;
    if (isASCII(flowName) && isASCII(canonicalRuleName)) return false;
    return canonicalRuleName == canonicalForm(flowName);
}

bool portMatches(std::int32_t rulePort, const std::string& flowPort) {
    const auto parsed = parsePort(flowPort);
    return parsed && *parsed == rulePort;
}

}  // namespace

std::optional<std::int32_t> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

AppFilter::AppFilter(std::string requirementString, const sec::CodeIdentityProvider& identities)
    : securityRequirement_(makeRequirement(requirementString)),
      requirementString_(std::move(requirementString)),
      identities_(&identities) {}

std::shared_ptr<const sec::CodeRequirement> AppFilter::makeRequirement(std::string_view text) {
    if (text.find_first_of("*/") != std::string_view::npos) {
        throw Error(CodeSigningError::InvalidRequirement, "Invalid characters in designated requirements.");
    }
    auto compiled = sec::CodeRequirement::create(text);
    if (compiled.status != sec::errSecSuccess) {
        throw Error(CodeSigningError::InvalidRequirement,
                    "Error creating designated requirement: " + messageFor(compiled.status));
    }
    if (!compiled.requirement) {
        throw Error(CodeSigningError::InvalidRequirement, "Error found null designated requirement.");
    }
    return std::move(compiled.requirement);
}

std::optional<sec::CodeIdentity> AppFilter::codeForAuditToken(std::span<const std::uint8_t> token) const {
    sec::CodeIdentity code;
    const sec::OSStatus status = identities_->codeForAuditToken(token, code);
    if (status != sec::errSecSuccess) {
        filterLog().info("Error getting SecCode: %{public}s", messageFor(status));
        return std::nullopt;
    }
    return code;
}

bool AppFilter::validate(const sec::CodeIdentity& code) const {
    const sec::OSStatus status = sec::checkValidity(code, *securityRequirement_);
    if (status != sec::errSecSuccess) {
        // A flow fails this for most of its code-signing rules: the message is built only when
        // debug messages are kept.
        if (platform::oslog::isEnabled(platform::oslog::Level::debug)) {
            filterLog().debug("Error validating SecCode: %{public}s", messageFor(status));
        }
        return false;
    }
    return true;
}

RuleMatcher::RuleMatcher(Rule rule, const sec::CodeIdentityProvider& identities) : rule_(std::move(rule)) {
    if (rule_.codeSigning) appFilter_.emplace(*rule_.codeSigning, identities);
    socketProtocol_ = codeOf(rule_.socketProtocol);
    socketFamily_ = codeOf(rule_.socketFamily);
    socketType_ = codeOf(rule_.socketType);
    trafficDirection_ = codeOf(rule_.direction);
    if (rule_.localEndpointHostname) localHostname_ = canonicalForm(*rule_.localEndpointHostname);
    if (rule_.remoteEndpointHostname) remoteHostname_ = canonicalForm(*rule_.remoteEndpointHostname);
}

bool RuleMatcher::matches(const ne::FilterSocketFlow& flow, FlowContext& context) const {
    const auto* local = flow.localEndpoint ? std::get_if<ne::HostEndpoint>(&*flow.localEndpoint) : nullptr;
    const auto* remote = flow.remoteEndpoint ? std::get_if<ne::HostEndpoint>(&*flow.remoteEndpoint) : nullptr;
    if (local == nullptr || remote == nullptr) {
        matcherLog().debug("Returning false because local or remote endpoint was nil");
        return false;
    }
    if (localHostname_ && !hostnameMatches(*localHostname_, local->hostname)) return false;
    if (rule_.localEndpointPort && !portMatches(*rule_.localEndpointPort, local->port)) return false;
    if (remoteHostname_ && !hostnameMatches(*remoteHostname_, remote->hostname)) return false;
    if (rule_.remoteEndpointPort && !portMatches(*rule_.remoteEndpointPort, remote->port)) return false;
    if (socketFamily_ && flow.socketFamily != *socketFamily_) return false;
    if (socketType_ && flow.socketType != *socketType_) return false;
    if (socketProtocol_ && flow.socketProtocol != *socketProtocol_) return false;
    if (trafficDirection_ && flow.direction != *trafficDirection_) return false;
    return checkCodeSigning(flow, context);
}

bool RuleMatcher::checkCodeSigning(const ne::FilterSocketFlow& flow, FlowContext& context) const {
    if (!appFilter_) return true;
    if (!flow.sourceAppAuditToken) return false;
    matcherLog().debug("Rule %{public}s is checking codesigning for flow", rule_.id);
    if (!context.code) context.code = appFilter_->codeForAuditToken(*flow.sourceAppAuditToken);
    const bool result = *context.code && appFilter_->validate(**context.code);
    matcherLog().debug("Codesign check result: %{bool}d", result);
    return result;
}

IndexedRules::IndexedRules(std::vector<RuleMatcher> matchers) : matchers_(std::move(matchers)) {
    for (std::size_t i = 0; i < matchers_.size(); ++i) {
        const auto position = static_cast<std::uint32_t>(i);
        if (const auto& host = matchers_[i].canonicalRemoteHostname()) {
            byRemoteHost_[*host].push_back(position);
        } else {
            anyRemoteHost_.push_back(position);
        }
    }
}

const RuleMatcher* IndexedRules::firstMatch(const ne::FilterSocketFlow& flow) const {
    FlowContext context;
    const auto* local = flow.localEndpoint ? std::get_if<ne::HostEndpoint>(&*flow.localEndpoint) : nullptr;
    const auto* remote = flow.remoteEndpoint ? std::get_if<ne::HostEndpoint>(&*flow.remoteEndpoint) : nullptr;
    if (local == nullptr || remote == nullptr) {
        // No rule matches such a flow; each one says why, as it does unindexed.
        for (const auto& matcher : matchers_) {
            if (matcher.matches(flow, context)) return &matcher;
        }
        return nullptr;
    }
    // A rule's name matches exactly the flows whose name has the same canonical form.
    const std::vector<std::uint32_t>* named = nullptr;
    if (!byRemoteHost_.empty()) {
        const auto found = isASCII(remote->hostname) ? byRemoteHost_.find(std::string_view(remote->hostname))
                                                     : byRemoteHost_.find(canonicalForm(remote->hostname));
        if (found != byRemoteHost_.end()) named = &found->second;
    }
    static const std::vector<std::uint32_t> kNone;
    const auto& some = named != nullptr ? *named : kNone;
    // Both lists rise: merged, they give the candidates in the list's order.
    auto a = some.begin();
    auto b = anyRemoteHost_.begin();
    while (a != some.end() || b != anyRemoteHost_.end()) {
        const bool takeA = b == anyRemoteHost_.end() || (a != some.end() && *a < *b);
        const std::uint32_t position = takeA ? *a++ : *b++;
        const RuleMatcher& matcher = matchers_[position];
        if (matcher.matches(flow, context)) return &matcher;
    }
    return nullptr;
}

}  // namespace tarvelon::common
