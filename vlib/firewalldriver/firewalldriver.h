#pragma once

// Rule sets of a host-isolation driver. The rules travel as JSON between the portal's task and the
// daemon that enforces them; the agent never looks inside, it only marshals, stores and compares.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::firewalldriver {

namespace gostd = platform::gostd;

class RuleSet {
public:
    virtual ~RuleSet() = default;
    virtual gostd::Result<std::string> MarshalJSON() const = 0;
    virtual std::optional<gostd::Error> UnmarshalJSON(std::string_view bytes) = 0;
};

class ComparableRuleSet : public RuleSet {
public:
    virtual bool Equals(const RuleSet& other) const = 0;
};

}  // namespace tarvelon::vlib::firewalldriver

namespace tarvelon::vlib::json {

// A record's rule set is written as the rule set writes itself (compacted, as Go's encoder does
// with a marshaller's output), null when there is none. Reading into the interface is not
// possible, as with Go's interface fields: anything but null is a type mismatch.
template <>
struct Coder<std::shared_ptr<firewalldriver::ComparableRuleSet>> {
    static std::string typeName() { return "firewalldriver.ComparableRuleSet"; }
    static bool isEmpty(const std::shared_ptr<firewalldriver::ComparableRuleSet>& v) { return !v; }
    static void encode(Encoder& e, const std::shared_ptr<firewalldriver::ComparableRuleSet>& v) {
        if (!v) return e.writeNull();
        auto bytes = v->MarshalJSON();
        if (!bytes) {
            return e.fail(
                gostd::Error("json: error calling MarshalJSON for type " + typeName() + ": " + bytes.error().text(),
                             bytes.error().kind(), {bytes.error()}));
        }
        e.writeRaw(*bytes);
    }
    static void decode(Decoder& d, std::shared_ptr<firewalldriver::ComparableRuleSet>& v) {
        if (d.peek() == Decoder::Token::null) {
            d.readNull();
            v.reset();
            return;
        }
        d.mismatch(typeName());
    }
    static void describe(std::string& out, const std::shared_ptr<firewalldriver::ComparableRuleSet>& v) {
        if (!v) {
            out += "<nil>";
            return;
        }
        auto bytes = v->MarshalJSON();
        out += bytes ? *bytes : std::string("<nil>");
    }
};

}  // namespace tarvelon::vlib::json
