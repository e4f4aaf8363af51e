// Property lists, binary and XML: whatever the reader accepts, both writers write, and it reads
// back equal. A file that loads can always be saved again (a setting rewritten at every start must
// not fail on what an earlier reader let through).

#include <cmath>
#include <cstdint>
#include <limits>

#include "fuzz/fuzz_target.h"
#include "platform/foundation/property_list.h"

using namespace tarvelon::platform::foundation;

namespace {

// What the writers cannot hold, and refuse with an EncodingError: dates beyond libplist's 32-bit
// seconds (or not finite), and unsigned integers (identifiers) above INT64_MAX.
bool writable(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::date: {
            const double t = v.asDate().timeIntervalSinceReferenceDate;
            return std::isfinite(t) && std::fabs(t) <= 2e9;
        }
        case Value::Kind::unsignedInteger:
            return v.asUnsignedInteger() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        case Value::Kind::array:
            for (const auto& item : v.asArray()) {
                if (!writable(item)) return false;
            }
            return true;
        case Value::Kind::object:
            for (const auto& [key, item] : v.asObject()) {
                if (!writable(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

// How a date may differ after a writer: not at all, by libplist's rounding to microseconds, or by
// the XML form's whole seconds (toward zero).
enum class Dates { exact, microseconds, wholeSeconds };

// Equality of a tree and what a writer made of it. A NaN equals a NaN, and an unsigned integer
// (an identifier) equals the signed integer it is written as. The written bytes are not compared:
// libplist merges equal data objects only when their addresses hash alike, so the same tree may be
// written two ways.
bool same(const Value& a, const Value& b, Dates dates) {
    if (a.kind() == Value::Kind::unsignedInteger && b.kind() == Value::Kind::integer) {
        return static_cast<long long>(a.asUnsignedInteger()) == b.asInteger();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::real:
            return a.asReal() == b.asReal() || (std::isnan(a.asReal()) && std::isnan(b.asReal()));
        case Value::Kind::date: {
            const double x = a.asDate().timeIntervalSinceReferenceDate;
            const double y = b.asDate().timeIntervalSinceReferenceDate;
            switch (dates) {
                case Dates::exact:
                    return x == y;
                case Dates::microseconds:
                    return std::fabs(x - y) <= 1e-6;
                case Dates::wholeSeconds:
                    return std::trunc(x) == y;
            }
            return false;
        }
        case Value::Kind::array: {
            const auto& x = a.asArray();
            const auto& y = b.asArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same(x[i], y[i], dates)) return false;
            }
            return true;
        }
        case Value::Kind::object: {
            const auto& x = a.asObject();
            const auto& y = b.asObject();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (x[i].first != y[i].first || !same(x[i].second, y[i].second, dates)) return false;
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
    if (!writable(tree)) {
        for (const auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
            try {
                parsePropertyList(writePropertyList(tree, format));
            } catch (const EncodingError&) {
            }
        }
        return 0;
    }
    // Any failure to write or to read back escapes from here: a finding.
    const Value once = parsePropertyList(writePropertyList(tree, PropertyListFormat::binary));
    tarvelon::fuzz::require(same(tree, once, Dates::microseconds));
    // From then on the binary form keeps exactly what it wrote.
    const Value twice = parsePropertyList(writePropertyList(once, PropertyListFormat::binary));
    tarvelon::fuzz::require(same(once, twice, Dates::exact));
    const Value xml = parsePropertyList(writePropertyList(tree, PropertyListFormat::xml));
    tarvelon::fuzz::require(same(once, xml, Dates::wholeSeconds));
    return 0;
}
