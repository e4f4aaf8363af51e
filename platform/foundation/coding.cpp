#include "platform/foundation/coding.h"

#include <cmath>

#include "platform/foundation/base64.h"

namespace tarvelon::platform::foundation {

std::string describeCodingPath(const CodingPath& path) {
    std::string out;
    for (const auto& component : path) {
        if (!out.empty()) out += '.';
        out += component;
    }
    return out;
}

namespace {
std::string describeError(DecodingError::Kind kind, const CodingPath& path, const std::string& text) {
    const char* name = "dataCorrupted";
    switch (kind) {
        case DecodingError::Kind::typeMismatch:
            name = "typeMismatch";
            break;
        case DecodingError::Kind::valueNotFound:
            name = "valueNotFound";
            break;
        case DecodingError::Kind::keyNotFound:
            name = "keyNotFound";
            break;
        case DecodingError::Kind::dataCorrupted:
            break;
    }
    std::string out = name;
    if (!path.empty()) out += " at " + describeCodingPath(path);
    return out + ": " + text;
}
}  // namespace

DecodingError::DecodingError(Kind kind, CodingPath path, std::string debugDescription)
    : std::runtime_error(describeError(kind, path, debugDescription)),
      kind_(kind),
      path_(std::move(path)),
      debugDescription_(std::move(debugDescription)) {}

const Value* Decoder::option(std::string_view name) const {
    if (options_ == nullptr) return nullptr;
    const auto it = options_->find(name);
    return it == options_->end() ? nullptr : &it->second;
}

KeyedDecoder Decoder::keyed() const {
    if (!value_->isObject()) typeMismatch("Dictionary");
    return KeyedDecoder(*this);
}

Decoder Decoder::child(const Value& value, std::string pathComponent) const {
    CodingPath path = path_;
    path.push_back(std::move(pathComponent));
    return Decoder(value, options_, std::move(path));
}

void Decoder::fail(DecodingError::Kind kind, std::string debugDescription) const {
    throw DecodingError(kind, path_, std::move(debugDescription));
}

void Decoder::typeMismatch(std::string_view expected) const {
    if (value_->isNull()) {
        fail(DecodingError::Kind::valueNotFound,
             "Expected " + std::string(expected) + " value but found null instead.");
    }
    fail(DecodingError::Kind::typeMismatch,
         "Expected to decode " + std::string(expected) + " but found " + Value::describe(value_->kind()) + " instead.");
}

std::vector<std::string> KeyedDecoder::allKeys() const {
    std::vector<std::string> keys;
    for (const auto& member : decoder_.value().asObject()) keys.push_back(member.first);
    return keys;
}

Decoder KeyedDecoder::nested(std::string_view key) const {
    const Value* v = decoder_.value().find(key);
    if (v == nullptr) {
        decoder_.fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    }
    return decoder_.child(*v, std::string(key));
}

std::string_view KeyedDecoder::oneKeyCase(std::initializer_list<std::string_view> caseKeys) const {
    std::string_view found;
    int count = 0;
    for (const auto& key : caseKeys) {
        if (contains(key)) {
            found = key;
            ++count;
        }
    }
    if (count != 1) decoder_.fail(DecodingError::Kind::typeMismatch, std::string(kInvalidNumberOfKeys));
    return found;
}

bool Codable<bool>::decode(const Decoder& d) {
    if (d.value().kind() != Value::Kind::boolean) d.typeMismatch("Bool");
    return d.value().asBool();
}

namespace detail {

void failInvalidRawValue(const Decoder& decoder, std::string_view typeName, const std::string& text) {
    decoder.fail(DecodingError::Kind::dataCorrupted,
                 "Cannot initialize " + std::string(typeName) + " from invalid String value " + text);
}

namespace {
[[noreturn]] void doesNotFit(const Decoder& d, const std::string& number, std::string_view name) {
    d.fail(DecodingError::Kind::dataCorrupted,
           "Parsed number <" + number + "> does not fit in " + std::string(name) + ".");
}

std::string realText(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}
}  // namespace

std::int64_t decodeSignedInteger(const Decoder& d, std::int64_t min, std::int64_t max, std::string_view name) {
    const Value& v = d.value();
    switch (v.kind()) {
        case Value::Kind::integer: {
            const auto n = v.asInteger();
            if (n < min || n > max) doesNotFit(d, std::to_string(n), name);
            return n;
        }
        case Value::Kind::unsignedInteger:
            doesNotFit(d, std::to_string(v.asUnsignedInteger()), name);
        case Value::Kind::real: {
            // An integral real (1.0) is accepted as the platform's decoders do; 1.5 is not.
            const double r = v.asReal();
            if (!std::isfinite(r) || std::trunc(r) != r || r < static_cast<double>(min) ||
                r >= -static_cast<double>(min) || r > static_cast<double>(max)) {
                doesNotFit(d, realText(r), name);
            }
            return static_cast<std::int64_t>(r);
        }
        default:
            d.typeMismatch(name);
    }
}

std::uint64_t decodeUnsignedInteger(const Decoder& d, std::uint64_t max, std::string_view name) {
    const Value& v = d.value();
    switch (v.kind()) {
        case Value::Kind::integer: {
            const auto n = v.asInteger();
            if (n < 0 || static_cast<std::uint64_t>(n) > max) doesNotFit(d, std::to_string(n), name);
            return static_cast<std::uint64_t>(n);
        }
        case Value::Kind::unsignedInteger: {
            const auto n = v.asUnsignedInteger();
            if (n > max) doesNotFit(d, std::to_string(n), name);
            return n;
        }
        case Value::Kind::real: {
            const double r = v.asReal();
            if (!std::isfinite(r) || std::trunc(r) != r || r < 0 || r >= 18446744073709551616.0 ||
                r > static_cast<double>(max)) {
                doesNotFit(d, realText(r), name);
            }
            return static_cast<std::uint64_t>(r);
        }
        default:
            d.typeMismatch(name);
    }
}

}  // namespace detail

double Codable<double>::decode(const Decoder& d) {
    const Value& v = d.value();
    switch (v.kind()) {
        case Value::Kind::real:
            return v.asReal();
        case Value::Kind::integer:
            return static_cast<double>(v.asInteger());
        case Value::Kind::unsignedInteger:
            return static_cast<double>(v.asUnsignedInteger());
        default:
            d.typeMismatch("Double");
    }
}

std::string Codable<std::string>::decode(const Decoder& d) {
    if (d.value().kind() != Value::Kind::string) d.typeMismatch("String");
    return d.value().asString();
}

Date Codable<Date>::decode(const Decoder& d) {
    if (d.value().kind() == Value::Kind::date) return d.value().asDate();
    if (!d.value().isNumber()) d.typeMismatch("Date");
    return Date{Codable<double>::decode(d)};
}

Value::Data Codable<Value::Data>::decode(const Decoder& d) {
    const Value& v = d.value();
    if (v.kind() == Value::Kind::data) return v.asData();
    if (v.kind() != Value::Kind::string) d.typeMismatch("Data");
    const auto bytes = base64Decode(v.asString());
    if (!bytes) d.fail(DecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
    return Value::Data(bytes->begin(), bytes->end());
}

}  // namespace tarvelon::platform::foundation
