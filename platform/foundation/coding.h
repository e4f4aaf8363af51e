#pragma once

// Keyed coding: the one coding layer of the application side, shared by JSON, property lists and
// XPC messages. Decoding runs over a `Value` tree with a coding path, so every failure names where
// it happened; encoding produces a `Value` tree that a format writer turns into bytes.
//
// A record becomes codable in one of two ways:
//  - a declarative field list, for plain records:
//        struct AgentConfig {
//            std::string accountKey;
//            std::optional<std::string> note;
//            static constexpr auto codingFields() {
//                return std::tuple{field("AccountKey", &AgentConfig::accountKey),
//                                  field("Note", &AgentConfig::note)};
//            }
//        };
//    `field` on a non-optional member is required (missing: keyNotFound, null: valueNotFound);
//    on a std::optional member it is optional (absent or null: none; written only when present).
//    `defaulted` keeps the member's initial value when the key is absent, but a present null or
//    mistyped value fails.
//  - a specialisation of `Codable<T>` with `static T decode(const Decoder&)` and
//    `static Value encode(const T&)`, for anything with logic of its own.
//
// Keys match exactly and case-sensitively; unknown keys are ignored; types are strict (a boolean
// is not a number, a string is not an integer, integers are range-checked for their field).

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

using CodingPath = std::vector<std::string>;

// "Config.BeaconInterval", "Index 2.url"; empty for the top level.
std::string describeCodingPath(const CodingPath& path);

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath path, std::string debugDescription);

    Kind kind() const { return kind_; }
    const CodingPath& codingPath() const { return path_; }
    const std::string& debugDescription() const { return debugDescription_; }

private:
    Kind kind_;
    CodingPath path_;
    std::string debugDescription_;
};

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options that a decoding carries into every nested decoding (such as the permission to read a
// legacy key form). Keys are option names.
using DecodingOptions = std::map<std::string, Value, std::less<>>;

template <class T, class Enable = void>
struct Codable;

class KeyedDecoder;

class Decoder {
public:
    explicit Decoder(const Value& value, const DecodingOptions* options = nullptr, CodingPath path = {})
        : value_(&value), options_(options), path_(std::move(path)) {}

    const Value& value() const { return *value_; }
    const CodingPath& codingPath() const { return path_; }
    // The option's value, or null when the decoding carries no such option.
    const Value* option(std::string_view name) const;
    const DecodingOptions* options() const { return options_; }

    template <class T>
    T decode() const {
        return Codable<T>::decode(*this);
    }

    // The value as a keyed container; fails with typeMismatch unless it is an object.
    KeyedDecoder keyed() const;

    Decoder child(const Value& value, std::string pathComponent) const;

    [[noreturn]] void fail(DecodingError::Kind kind, std::string debugDescription) const;
    // "Expected to decode <expected> but found <kind> instead." (valueNotFound for null).
    [[noreturn]] void typeMismatch(std::string_view expected) const;

private:
    const Value* value_;
    const DecodingOptions* options_;
    CodingPath path_;
};

class KeyedDecoder {
public:
    explicit KeyedDecoder(const Decoder& decoder) : decoder_(decoder) {}

    const Decoder& decoder() const { return decoder_; }
    // True when the key is present, even with a null value.
    bool contains(std::string_view key) const { return decoder_.value().find(key) != nullptr; }
    std::vector<std::string> allKeys() const;

    // Required: a missing key fails with keyNotFound, a null value with valueNotFound.
    template <class T>
    T decode(std::string_view key) const {
        return Codable<T>::decode(nested(key));
    }

    // Optional: absent or null gives none; any other value must decode.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        const Value* v = decoder_.value().find(key);
        if (v == nullptr || v->isNull()) return std::nullopt;
        return Codable<T>::decode(decoder_.child(*v, std::string(key)));
    }

    // Present with a value other than null, or keyNotFound / valueNotFound.
    Decoder nested(std::string_view key) const;

    // The case key of a one-key enumeration value: exactly one of `caseKeys` must be present
    // (keys naming no case are ignored), else typeMismatch "Invalid number of keys found, expected one."
    std::string_view oneKeyCase(std::initializer_list<std::string_view> caseKeys) const;

private:
    Decoder decoder_;
};

inline constexpr std::string_view kInvalidNumberOfKeys = "Invalid number of keys found, expected one.";

// Builds an object in the order its keys are written.
class KeyedEncoder {
public:
    template <class T>
    void encode(std::string key, const T& value) {
        object_.emplace_back(std::move(key), Codable<T>::encode(value));
    }
    template <class T>
    void encodeIfPresent(std::string key, const std::optional<T>& value) {
        if (value) encode(std::move(key), *value);
    }
    void encodeValue(std::string key, Value value) { object_.emplace_back(std::move(key), std::move(value)); }

    Value finish() && { return Value(std::move(object_)); }

private:
    Value::Object object_;
};

// ---- enumerations written as their text ---------------------------------------------------------

namespace detail {
// dataCorrupted "Cannot initialize <typeName> from invalid String value <text>".
[[noreturn]] void failInvalidRawValue(const Decoder& decoder, std::string_view typeName, const std::string& text);
}  // namespace detail

// Reads an enumeration from its text: `cases` holds (text, case) pairs, a braced list or any range
// of them; text naming no case fails with dataCorrupted, naming the type and the text.
template <class E, class Cases = std::initializer_list<std::pair<std::string_view, E>>>
E decodeRawValue(const Decoder& decoder, std::string_view typeName, const Cases& cases) {
    const auto text = decoder.decode<std::string>();
    for (const auto& [name, value] : cases) {
        if (name == text) return value;
    }
    detail::failInvalidRawValue(decoder, typeName, text);
}

// The same for an enumeration that already has a function giving each case's text.
template <class E, class TextOf>
E decodeRawValue(const Decoder& decoder, std::string_view typeName, std::initializer_list<E> cases, TextOf textOf) {
    const auto text = decoder.decode<std::string>();
    for (const E value : cases) {
        if (textOf(value) == text) return value;
    }
    detail::failInvalidRawValue(decoder, typeName, text);
}

// A one-key enumeration value: {caseName: payload}; a case without values has an empty object.
inline Value oneKeyValue(std::string caseName, Value payload = Value::object()) {
    Value::Object o;
    o.emplace_back(std::move(caseName), std::move(payload));
    return Value(std::move(o));
}

template <class T>
Value encodeValue(const T& value) {
    return Codable<T>::encode(value);
}

template <class T>
T decodeValue(const Value& value, const DecodingOptions* options = nullptr) {
    return Decoder(value, options).decode<T>();
}

// ---- declarative fields ----------------------------------------------------------------------

enum class FieldMode { standard, defaulted };

template <class Owner, class Member>
struct FieldSpec {
    std::string_view key;
    Member Owner::*member;
    FieldMode mode;
};

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> field(std::string_view key, Member Owner::*member) {
    return {key, member, FieldMode::standard};
}

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> defaulted(std::string_view key, Member Owner::*member) {
    return {key, member, FieldMode::defaulted};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept HasCodingFields = requires {
    T::codingFields();
};

namespace detail {

template <class Owner, class Member>
void decodeField(const KeyedDecoder& keyed, Owner& out, const FieldSpec<Owner, Member>& spec) {
    if constexpr (IsOptional<Member>::value) {
        if (spec.mode == FieldMode::defaulted && !keyed.contains(spec.key)) return;
        if (spec.mode == FieldMode::defaulted) {
            out.*spec.member = keyed.template decode<typename Member::value_type>(spec.key);
        } else {
            out.*spec.member = keyed.template decodeIfPresent<typename Member::value_type>(spec.key);
        }
    } else {
        if (spec.mode == FieldMode::defaulted && !keyed.contains(spec.key)) return;
        out.*spec.member = keyed.template decode<Member>(spec.key);
    }
}

template <class Owner, class Member>
void encodeField(KeyedEncoder& encoder, const Owner& in, const FieldSpec<Owner, Member>& spec) {
    if constexpr (IsOptional<Member>::value) {
        encoder.encodeIfPresent(std::string(spec.key), in.*spec.member);
    } else {
        encoder.encode(std::string(spec.key), in.*spec.member);
    }
}

}  // namespace detail

// Decodes a tuple of field specs into `out`, in tuple order; for records that read more than one
// key list (a legacy spelling beside the current one).
template <class T, class Fields>
T decodeFields(const Decoder& decoder, const Fields& fields, T out = T{}) {
    const KeyedDecoder keyed = decoder.keyed();
    std::apply([&](const auto&... spec) { (detail::decodeField(keyed, out, spec), ...); }, fields);
    return out;
}

template <class T, class Fields>
Value encodeFields(const T& value, const Fields& fields) {
    KeyedEncoder encoder;
    std::apply([&](const auto&... spec) { (detail::encodeField(encoder, value, spec), ...); }, fields);
    return std::move(encoder).finish();
}

template <HasCodingFields T>
struct Codable<T> {
    static T decode(const Decoder& decoder) { return decodeFields<T>(decoder, T::codingFields()); }
    static Value encode(const T& value) { return encodeFields(value, T::codingFields()); }
};

// ---- primitives --------------------------------------------------------------------------------

template <>
struct Codable<Value> {
    static Value decode(const Decoder& d) { return d.value(); }
    static Value encode(const Value& v) { return v; }
};

template <>
struct Codable<bool> {
    static bool decode(const Decoder& d);
    static Value encode(bool v) { return Value(v); }
};

namespace detail {
std::int64_t decodeSignedInteger(const Decoder& d, std::int64_t min, std::int64_t max, std::string_view name);
std::uint64_t decodeUnsignedInteger(const Decoder& d, std::uint64_t max, std::string_view name);
}  // namespace detail

template <class T>
requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) struct Codable<T> {
    static T decode(const Decoder& d) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(detail::decodeSignedInteger(d, std::numeric_limits<T>::min(),
                                                              std::numeric_limits<T>::max(), typeName()));
        } else {
            return static_cast<T>(detail::decodeUnsignedInteger(d, std::numeric_limits<T>::max(), typeName()));
        }
    }
    static Value encode(T v) { return Value(v); }
    static constexpr std::string_view typeName() {
        if constexpr (std::is_signed_v<T>) {
            return sizeof(T) == 8 ? "Int64" : sizeof(T) == 4 ? "Int32" : sizeof(T) == 2 ? "Int16" : "Int8";
        } else {
            return sizeof(T) == 8 ? "UInt64" : sizeof(T) == 4 ? "UInt32" : sizeof(T) == 2 ? "UInt16" : "UInt8";
        }
    }
};

template <>
struct Codable<double> {
    static double decode(const Decoder& d);
    static Value encode(double v) { return Value(v); }
};

template <>
struct Codable<std::string> {
    static std::string decode(const Decoder& d);
    static Value encode(const std::string& v) { return Value(v); }
};

// Seconds since 2001 in JSON and XPC, a native date in property lists.
template <>
struct Codable<Date> {
    static Date decode(const Decoder& d);
    static Value encode(Date v) { return Value(v); }
};

// Raw bytes: native data in property lists, base64 text in JSON.
template <>
struct Codable<Value::Data> {
    static Value::Data decode(const Decoder& d);
    static Value encode(const Value::Data& v) { return Value(v); }
};

template <class T>
struct Codable<std::vector<T>> {
    static std::vector<T> decode(const Decoder& d) {
        if (d.value().kind() != Value::Kind::array) d.typeMismatch("Array");
        const auto& items = d.value().asArray();
        std::vector<T> out;
        out.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            out.push_back(Codable<T>::decode(d.child(items[i], "Index " + std::to_string(i))));
        }
        return out;
    }
    static Value encode(const std::vector<T>& v) {
        Value::Array items;
        items.reserve(v.size());
        for (const auto& item : v) items.push_back(Codable<T>::encode(item));
        return Value(std::move(items));
    }
};

// Maps with text keys are objects; they are written in key order so that output is deterministic.
template <class T>
struct Codable<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Decoder& d) {
        if (d.value().kind() != Value::Kind::object) d.typeMismatch("Dictionary");
        std::map<std::string, T> out;
        for (const auto& [key, value] : d.value().asObject()) {
            out.insert_or_assign(key, Codable<T>::decode(d.child(value, key)));
        }
        return out;
    }
    static Value encode(const std::map<std::string, T>& v) {
        Value::Object members;
        members.reserve(v.size());
        for (const auto& [key, value] : v) members.emplace_back(key, Codable<T>::encode(value));
        return Value(std::move(members));
    }
};

// A single optional value: null is none (inside arrays, for example). Keyed members use
// `decodeIfPresent`/`encodeIfPresent` instead, which leave absent values out.
template <class T>
struct Codable<std::optional<T>> {
    static std::optional<T> decode(const Decoder& d) {
        if (d.value().isNull()) return std::nullopt;
        return Codable<T>::decode(d);
    }
    static Value encode(const std::optional<T>& v) { return v ? Codable<T>::encode(*v) : Value(); }
};

}  // namespace tarvelon::platform::foundation
