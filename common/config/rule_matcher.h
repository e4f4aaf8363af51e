#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/config/rule.h"
#include "platform/foundation/typed_error.h"
#include "platform/network_extension/filter_flow.h"
#include "platform/security/code_signing.h"

namespace tarvelon::common {

// The code-signing condition of a rule: a compiled requirement that the application behind a flow
// must satisfy. Immutable once built.
class AppFilter {
public:
    enum class CodeSigningError { InvalidRequirement };
    using Error = platform::foundation::TypedError<CodeSigningError>;

    // Throws Error (InvalidRequirement) when the text does not compile. The identity provider must
    // outlive the filter.
    AppFilter(std::string requirementString, const platform::security::CodeIdentityProvider& identities);

    // Compiles requirement text. Texts with "*" or "/" are refused before compiling.
    static std::shared_ptr<const platform::security::CodeRequirement> makeRequirement(std::string_view text);

    // The code of the process behind an audit token, or none (logged).
    std::optional<platform::security::CodeIdentity> codeForAuditToken(std::span<const std::uint8_t> token) const;
    // True when the code satisfies the requirement; a failure is logged at debug level.
    bool validate(const platform::security::CodeIdentity& code) const;

    const platform::security::CodeRequirement& securityRequirement() const { return *securityRequirement_; }
    const std::string& requirementString() const { return requirementString_; }

private:
    std::shared_ptr<const platform::security::CodeRequirement> securityRequirement_;
    std::string requirementString_;
    const platform::security::CodeIdentityProvider* identities_;
};

// What one verdict learns about a flow while it walks the rules: the code identity of the flow's
// source application, looked up by the first rule that needs it and reused by the others. Shared
// only among matchers built with the same identity provider, for one flow.
struct FlowContext {
    // None until looked up; then the identity, or none when the lookup failed.
    std::optional<std::optional<platform::security::CodeIdentity>> code;
};

// Decides whether one socket flow satisfies one rule. Immutable once built, so the content filter
// may ask it from whichever thread delivers flows.
class RuleMatcher {
public:
    // Throws AppFilter::Error when the rule's code-signing requirement does not compile. The
    // identity provider must outlive the matcher.
    explicit RuleMatcher(Rule rule, const platform::security::CodeIdentityProvider& identities =
                                        platform::security::systemCodeIdentityProvider());

    // True when the flow meets every condition the rule sets, tested in this order: both endpoints
    // are host endpoints, local host name and port, remote host name and port, family, type,
    // protocol, direction, and last the code-signing requirement.
    bool matches(const platform::network_extension::FilterSocketFlow& flow) const {
        FlowContext context;
        return matches(flow, context);
    }
    // The same, looking the flow's code identity up at most once across the calls sharing `context`.
    bool matches(const platform::network_extension::FilterSocketFlow& flow, FlowContext& context) const;
    // True when the rule sets no requirement or the flow's source application satisfies it; a flow
    // without a source audit token never does.
    bool checkCodeSigning(const platform::network_extension::FilterSocketFlow& flow) const {
        FlowContext context;
        return checkCodeSigning(flow, context);
    }
    bool checkCodeSigning(const platform::network_extension::FilterSocketFlow& flow, FlowContext& context) const;

    const Rule& rule() const { return rule_; }
    const std::optional<AppFilter>& appFilter() const { return appFilter_; }
    std::optional<std::int32_t> socketProtocol() const { return socketProtocol_; }
    std::optional<std::int32_t> socketFamily() const { return socketFamily_; }
    std::optional<std::int32_t> socketType() const { return socketType_; }
    std::optional<platform::network_extension::TrafficDirection> trafficDirection() const { return trafficDirection_; }
    // The rule's remote host name in canonical form; none when the rule sets none.
    const std::optional<std::string>& canonicalRemoteHostname() const { return remoteHostname_; }

private:
    Rule rule_;
    std::optional<AppFilter> appFilter_;
    std::optional<std::int32_t> socketProtocol_;
    std::optional<std::int32_t> socketFamily_;
    std::optional<std::int32_t> socketType_;
    std::optional<platform::network_extension::TrafficDirection> trafficDirection_;
    // The rule's host names in canonical form, so a flow's name is normalised at most once.
    std::optional<std::string> localHostname_;
    std::optional<std::string> remoteHostname_;
};

// The matchers of a rule list in the list's order: a flow takes the first one it satisfies. The
// rules naming a remote host are indexed by that name's canonical form, so a flow is compared only
// with the rules for its own remote host and the rules naming none, still in the list's order.
// Immutable once built, like its matchers.
class IndexedRules {
public:
    IndexedRules() = default;
    explicit IndexedRules(std::vector<RuleMatcher> matchers);

    // The first matcher, in the list's order, that the flow satisfies; null when none does. The
    // flow's code identity is looked up at most once.
    const RuleMatcher* firstMatch(const platform::network_extension::FilterSocketFlow& flow) const;

    const std::vector<RuleMatcher>& matchers() const { return matchers_; }
    std::size_t size() const { return matchers_.size(); }
    bool empty() const { return matchers_.empty(); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    std::vector<RuleMatcher> matchers_;
    // Positions in `matchers_`, rising: of the rules per canonical remote host name, and of the
    // rules that name no remote host.
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> byRemoteHost_;
    std::vector<std::uint32_t> anyRemoteHost_;
};

// A port text as the platform parses it: an optional "+" or "-" and one or more ASCII digits,
// nothing else, within the signed 32-bit range. None for any other text.
std::optional<std::int32_t> parsePort(std::string_view text);

}  // namespace tarvelon::common
