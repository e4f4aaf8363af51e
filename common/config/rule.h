#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/foundation/coding.h"

namespace tarvelon::common {

// One host-isolation rule as the portal sends it and the settings file stores it. While the host
// is contained, a flow gets the `action` of the first rule it matches (see RuleMatcher); every
// condition left absent matches anything.
struct Rule {
    enum class Action { allow, block };
    enum class SocketFamily { inet, inet6 };
    enum class SocketType { stream, dgram };
    enum class Direction { inbound, outbound };
    enum class SocketProtocol { tcp, udp };

    std::string id;
    Action action = Action::block;
    std::optional<std::string> remoteEndpointHostname;
    std::optional<std::int32_t> remoteEndpointPort;
    std::optional<std::string> localEndpointHostname;
    std::optional<std::int32_t> localEndpointPort;
    // A code requirement that the application behind the flow must satisfy.
    std::optional<std::string> codeSigning;
    std::optional<SocketFamily> socketFamily;
    std::optional<SocketType> socketType;
    std::optional<Direction> direction;
    std::optional<SocketProtocol> socketProtocol;

    // JSON keys are the field names; absent or null optional keys read as none and are not written.
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("id", &Rule::id),
            field("action", &Rule::action),
            field("remoteEndpointHostname", &Rule::remoteEndpointHostname),
            field("remoteEndpointPort", &Rule::remoteEndpointPort),
            field("localEndpointHostname", &Rule::localEndpointHostname),
            field("localEndpointPort", &Rule::localEndpointPort),
            field("codeSigning", &Rule::codeSigning),
            field("socketFamily", &Rule::socketFamily),
            field("socketType", &Rule::socketType),
            field("direction", &Rule::direction),
            field("socketProtocol", &Rule::socketProtocol),
        };
    }

    // All fields equal, texts under canonical equivalence.
    friend bool operator==(const Rule& a, const Rule& b);
};

// The serialised name of each case ("allow", "inet6", ...).
std::string_view rawValue(Rule::Action value);
std::string_view rawValue(Rule::SocketFamily value);
std::string_view rawValue(Rule::SocketType value);
std::string_view rawValue(Rule::Direction value);
std::string_view rawValue(Rule::SocketProtocol value);

namespace detail {
// Codes each enumeration of a rule as its case name; any other text fails with dataCorrupted.
template <class E>
struct RuleCaseCodable {
    static E decode(const platform::foundation::Decoder& decoder);
    static platform::foundation::Value encode(E value) { return platform::foundation::Value(rawValue(value)); }
};
}  // namespace detail

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {
template <>
struct Codable<common::Rule::Action> : common::detail::RuleCaseCodable<common::Rule::Action> {};
template <>
struct Codable<common::Rule::SocketFamily> : common::detail::RuleCaseCodable<common::Rule::SocketFamily> {};
template <>
struct Codable<common::Rule::SocketType> : common::detail::RuleCaseCodable<common::Rule::SocketType> {};
template <>
struct Codable<common::Rule::Direction> : common::detail::RuleCaseCodable<common::Rule::Direction> {};
template <>
struct Codable<common::Rule::SocketProtocol> : common::detail::RuleCaseCodable<common::Rule::SocketProtocol> {};
}  // namespace tarvelon::platform::foundation
