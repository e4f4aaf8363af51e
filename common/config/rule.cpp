#include "common/config/rule.h"

#include <array>
#include <utility>

#include "common/labels/canonical_text.h"

namespace tarvelon::common {

namespace {

template <class E>
struct Cases;
template <>
struct Cases<Rule::Action> {
    static constexpr std::string_view type = "Action";
    static constexpr std::array<std::pair<std::string_view, Rule::Action>, 2> all{
        {{"allow", Rule::Action::allow}, {"block", Rule::Action::block}}};
};
template <>
struct Cases<Rule::SocketFamily> {
    static constexpr std::string_view type = "SocketFamily";
    static constexpr std::array<std::pair<std::string_view, Rule::SocketFamily>, 2> all{
        {{"inet", Rule::SocketFamily::inet}, {"inet6", Rule::SocketFamily::inet6}}};
};
template <>
struct Cases<Rule::SocketType> {
    static constexpr std::string_view type = "SocketType";
    static constexpr std::array<std::pair<std::string_view, Rule::SocketType>, 2> all{
        {{"stream", Rule::SocketType::stream}, {"dgram", Rule::SocketType::dgram}}};
};
template <>
struct Cases<Rule::Direction> {
    static constexpr std::string_view type = "Direction";
    static constexpr std::array<std::pair<std::string_view, Rule::Direction>, 2> all{
        {{"inbound", Rule::Direction::inbound}, {"outbound", Rule::Direction::outbound}}};
};
template <>
struct Cases<Rule::SocketProtocol> {
    static constexpr std::string_view type = "SocketProtocol";
    static constexpr std::array<std::pair<std::string_view, Rule::SocketProtocol>, 2> all{
        {{"tcp", Rule::SocketProtocol::tcp}, {"udp", Rule::SocketProtocol::udp}}};
};

template <class E>
std::string_view nameOf(E value) {
    for (const auto& [name, kase] : Cases<E>::all) {
        if (kase == value) return name;
    }
    return {};
}

bool equivalent(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return canonicallyEquivalent(*a, *b);
}

}  // namespace

std::string_view rawValue(Rule::Action value) { return nameOf(value); }
std::string_view rawValue(Rule::SocketFamily value) { return nameOf(value); }
std::string_view rawValue(Rule::SocketType value) { return nameOf(value); }
std::string_view rawValue(Rule::Direction value) { return nameOf(value); }
std::string_view rawValue(Rule::SocketProtocol value) { return nameOf(value); }

namespace detail {

template <class E>
E RuleCaseCodable<E>::decode(const platform::foundation::Decoder& decoder) {
    return platform::foundation::decodeRawValue<E>(decoder, Cases<E>::type, Cases<E>::all);
}

template struct RuleCaseCodable<Rule::Action>;
template struct RuleCaseCodable<Rule::SocketFamily>;
template struct RuleCaseCodable<Rule::SocketType>;
template struct RuleCaseCodable<Rule::Direction>;
template struct RuleCaseCodable<Rule::SocketProtocol>;

}  // namespace detail

bool operator==(const Rule& a, const Rule& b) {
    return canonicallyEquivalent(a.id, b.id) && a.action == b.action &&
           equivalent(a.remoteEndpointHostname, b.remoteEndpointHostname) &&
           a.remoteEndpointPort == b.remoteEndpointPort &&
           equivalent(a.localEndpointHostname, b.localEndpointHostname) && a.localEndpointPort == b.localEndpointPort &&
           equivalent(a.codeSigning, b.codeSigning) && a.socketFamily == b.socketFamily &&
           a.socketType == b.socketType && a.direction == b.direction && a.socketProtocol == b.socketProtocol;
}

}  // namespace tarvelon::common
