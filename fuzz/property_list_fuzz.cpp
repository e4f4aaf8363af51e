// Property lists, binary and XML: the reader, and both writers on whatever the reader accepted.
// What a writer writes must read back equal.

#include <cmath>

#include "fuzz/fuzz_target.h"
#include "platform/foundation/property_list.h"

using namespace tarvelon::platform::foundation;

namespace {

// Equality in which a NaN equals a NaN. The written bytes are not compared: libplist merges equal
// data objects only when their addresses hash alike, so the same tree may be written two ways.
bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::real:
            return a.asReal() == b.asReal() || (std::isnan(a.asReal()) && std::isnan(b.asReal()));
        case Value::Kind::date: {
            const double x = a.asDate().timeIntervalSinceReferenceDate;
            const double y = b.asDate().timeIntervalSinceReferenceDate;
            return x == y || (std::isnan(x) && std::isnan(y));
        }
        case Value::Kind::array: {
            const auto& x = a.asArray();
            const auto& y = b.asArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same(x[i], y[i])) return false;
            }
            return true;
        }
        case Value::Kind::object: {
            const auto& x = a.asObject();
            const auto& y = b.asObject();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value tree;
    try {
        tree = parsePropertyList(tarvelon::fuzz::bytesOf(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    try {
        // What was read once is what the binary writer keeps from then on (the first reading may
        // have replaced ill-formed text, and integers read back signed).
        const Value once = parsePropertyList(writePropertyList(tree, PropertyListFormat::binary));
        const Value twice = parsePropertyList(writePropertyList(once, PropertyListFormat::binary));
        tarvelon::fuzz::require(same(once, twice));
        parsePropertyList(writePropertyList(tree, PropertyListFormat::xml));
    } catch (const EncodingError&) {
        // Values a property list cannot hold (dates out of range, identifiers above INT64_MAX).
    }
    return 0;
}
