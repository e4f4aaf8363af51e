#pragma once

// The agent side's JSON, written and read as Go's encoding/json does, because the portal, the
// update server and the updater read what the agent writes:
//   - record fields in declared order, map keys sorted, no final line feed;
//   - "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, "/" left
//     alone, invalid UTF-8 as \ufffd; floats in Go's shortest form (1e+21, 1e-7);
//   - compact, or indented with a prefix and an indent text per level;
//   - decoding checks the whole document first (Go's texts: "unexpected end of JSON input",
//     "invalid character 'x' looking for beginning of value"), so invalid JSON changes nothing;
//     then it fills the keys present (exact name first, then ignoring ASCII case), ignores unknown
//     keys, leaves a field alone on null, and reports the first mismatched type as
//     "json: cannot unmarshal string into Go struct field Record.key of type int64" while filling
//     the rest.
//
// A record declares its keys once, with Go's tag syntax:
//
//   struct Manifest {
//       std::string Version;
//       std::int64_t Size = 0;
//       std::vector<std::string> Files;
//       static constexpr auto jsonFields() {
//           return json::fields(&Manifest::Version, "version",
//                               &Manifest::Size, "size,omitempty",
//                               &Manifest::Files, "files,omitempty");
//       }
//   };
//
// A record that carries another's fields first (Go's embedded struct) derives from it and lists
// `json::embed<Base>()` where the fields belong. A field that is never coded is simply not listed.
//
// Types: bool, integers, float and double (float32 and float64), std::string, std::optional<T>
// (Go's pointer: null when empty), std::vector<T> (always an array; wrap it in std::optional for
// Go's nil slice that writes null), std::map and std::unordered_map with text or integer keys,
// `Value` (any JSON; objects written with sorted keys), `RawMessage` (kept verbatim when read,
// compacted when written), gostd::Time (RFC 3339 with nanoseconds), records. Anything else
// specialises `Coder<T>`.
//
// "omitempty" leaves out false, 0, "", an empty optional, an empty list or map, a null `Value` and
// an empty `RawMessage`; records and times are never left out.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::vlib::json {

namespace gostd = platform::gostd;
using gostd::Error;
using gostd::Result;

// Any JSON value (Go's interface{}).
using Value = nlohmann::ordered_json;

// JSON text kept as it was read (Go's json.RawMessage); empty means none and is written as null.
struct RawMessage {
    std::string bytes;
    bool operator==(const RawMessage&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Writing

class Encoder {
public:
    // Compact output, or every value on its own line after `prefix` and one `indent` per level.
    explicit Encoder(bool indented = false, std::string_view prefix = {}, std::string_view indent = {});

    void beginObject();
    void key(std::string_view name);
    void endObject();
    void beginArray();
    void element();
    void endArray();

    void writeString(std::string_view text);
    void writeBool(bool value);
    void writeNull();
    void writeInt(std::int64_t value);
    void writeUint(std::uint64_t value);
    // `bits` 32 or 64: the shortest text that reads back as that float. NaN and infinities fail.
    void writeFloat(double value, int bits);
    // Checked, compacted and written at the current indentation; invalid text fails.
    void writeRaw(std::string_view json);
    void writeValue(const Value& value);
    void writeTime(const gostd::Time& time);

    // The first failure ends the encoding; later writes are ignored by the caller's checks.
    void fail(Error error);
    bool failed() const { return error_.has_value(); }
    const std::optional<Error>& error() const { return error_; }
    std::string take() { return std::move(out_); }

private:
    void newline(std::size_t depth);
    void separate();

    std::string out_;
    bool indented_;
    std::string prefix_;
    std::string indent_;
    std::vector<bool> first_;  // one per open object or array: nothing written in it yet
    std::optional<Error> error_;
};

// ---------------------------------------------------------------------------------------------
// Reading (of a document already checked to be valid)

class Decoder {
public:
    enum class Token { object, array, string, number, boolean, null };

    explicit Decoder(std::string_view data) : data_(data) {}

    Token peek();
    // Objects: `beginObject()`, then `nextKey(key)` before each member until it returns false.
    void beginObject();
    bool nextKey(std::string& key);
    // Arrays: `beginArray()`, then `nextElement()` before each element until it returns false.
    void beginArray();
    bool nextElement();
    std::string readString();
    std::string_view readNumber();
    bool readBool();
    void readNull();
    // The next value's text as it stands in the document.
    std::string_view readRaw();
    Value readValue();
    void skip();

    // The next value does not fit `goType`: the first such mismatch is kept (with the record and
    // key path), the value is skipped and decoding goes on.
    void mismatch(std::string_view goType);
    void typeError(std::string value, std::string_view goType);
    // A failure that ends decoding at once (a value whose own decoder refused it).
    void fail(Error error);
    bool failed() const { return fatal_.has_value(); }
    std::optional<Error> result() const { return fatal_ ? fatal_ : saved_; }

    // The record and key path that errors name.
    struct Context {
        std::string_view record;
        std::size_t depth = 0;
    };
    Context enterField(std::string_view record, std::string_view key);
    void leaveField(const Context& previous);

private:
    void skipSpace();

    std::string_view data_;
    std::size_t pos_ = 0;
    std::string_view record_;
    std::vector<std::string> keys_;
    std::optional<Error> saved_;
    std::optional<Error> fatal_;
};

// Go's check of a whole document: no failure, or the syntax error.
std::optional<Error> checkValid(std::string_view data);

// ---------------------------------------------------------------------------------------------
// Declaring records

template <class Record, class Member>
struct Field {
    Member Record::*member;
    std::string_view name;
    bool omitEmpty = false;
};

template <class Base>
struct Embedded {};

template <class Base>
constexpr Embedded<Base> embed() {
    return {};
}

namespace detail {

constexpr std::pair<std::string_view, bool> parseTag(std::string_view tag) {
    const auto comma = tag.find(',');
    if (comma == std::string_view::npos) return {tag, false};
    bool omitEmpty = false;
    std::string_view options = tag.substr(comma + 1);
    while (!options.empty()) {
        const auto next = options.find(',');
        if (options.substr(0, next) == "omitempty") omitEmpty = true;
        options = next == std::string_view::npos ? std::string_view() : options.substr(next + 1);
    }
    return {tag.substr(0, comma), omitEmpty};
}

}  // namespace detail

namespace detail {

// Entries kept side by side (one base per index), so that neither building nor reading a list of
// dozens of entries costs the compiler what a std::tuple of that size does.
template <std::size_t I, class T>
struct Slot {
    T value;
};
template <class Indices, class... Ts>
struct Slots;
template <std::size_t... I, class... Ts>
struct Slots<std::index_sequence<I...>, Ts...> : Slot<I, Ts>... {};

template <std::size_t I, class T>
constexpr const T& slot(const Slot<I, T>& entry) {
    return entry.value;
}

template <class Arg>
inline constexpr bool isEmbedded = false;
template <class Base>
inline constexpr bool isEmbedded<Embedded<Base>> = true;

// Where each entry starts among the arguments: a member pointer takes two (itself and its tag), an
// embedded record one.
template <class... Args>
constexpr auto entryStarts() {
    constexpr bool embedded[] = {false, isEmbedded<Args>...};
    constexpr std::size_t count = [&] {
        std::size_t n = 0;
        for (std::size_t i = 1; i <= sizeof...(Args); i += embedded[i] ? 1 : 2) ++n;
        return n;
    }();
    std::array<std::size_t, count> starts{};
    std::size_t n = 0;
    for (std::size_t i = 1; i <= sizeof...(Args); i += embedded[i] ? 1 : 2) starts[n++] = i - 1;
    return starts;
}

template <class Record, class Member>
constexpr Field<Record, Member> makeField(Member Record::*member, const char* tag) {
    const auto [name, omitEmpty] = parseTag(tag);
    return {member, name, omitEmpty};
}

template <std::size_t I, class Args>
constexpr auto entryAt(const Args& args) {
    const auto& first = slot<I>(args);
    if constexpr (isEmbedded<std::decay_t<decltype(first)>>) {
        return first;
    } else {
        return makeField(first, slot<I + 1>(args));
    }
}

}  // namespace detail

// The entries of a record, in declared order: `Field`s and `Embedded` records.
template <class... Entries>
struct FieldList : detail::Slots<std::index_sequence_for<Entries...>, Entries...> {};

// Calls `f` with every entry of the list at once.
template <class F, class... Entries>
constexpr decltype(auto) applyFields(F&& f, const FieldList<Entries...>& list) {
    return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
        return std::forward<F>(f)(detail::slot<I>(list)...);
    }
    (std::index_sequence_for<Entries...>{});
}

// Alternating member pointers and Go tags ("name" or "name,omitempty"), with `embed<Base>()`
// entries anywhere between them.
template <class... Args>
constexpr auto fields(Args... args) {
    constexpr auto starts = detail::entryStarts<Args...>();
    const detail::Slots<std::index_sequence_for<Args...>, Args...> all{{args}...};
    return [&]<std::size_t... E>(std::index_sequence<E...>) {
        using List = FieldList<decltype(detail::entryAt<starts[E]>(all))...>;
        return List{{{detail::entryAt<starts[E]>(all)}...}};
    }
    (std::make_index_sequence<starts.size()>{});
}

template <class T>
concept Record = requires {
    T::jsonFields();
};

// The short C++ name of a type, for error texts ("Manifest").
template <class T>
std::string_view shortTypeName() {
    std::string_view name = __PRETTY_FUNCTION__;
    const auto start = name.find("T = ");
    if (start == std::string_view::npos) return "record";
    name.remove_prefix(start + 4);
    name = name.substr(0, name.find_first_of(";]"));
    // The last component outside template arguments.
    int nesting = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '<') ++nesting;
        if (name[i] == '>') --nesting;
        if (nesting == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') begin = i + 2;
    }
    return name.substr(begin);
}

// ---------------------------------------------------------------------------------------------
// Coders: typeName (Go's text of the type), isEmpty (omitempty), encode, decode, describe (%+v)

template <class T, class Enable = void>
struct Coder {
    static_assert(sizeof(T) == 0, "no JSON form for this type: declare jsonFields() or specialise json::Coder");
};

namespace detail {
std::string describeFloat(double value, int bits);
// strconv.ParseFloat of a valid JSON number: none when it overflows the float of `bits`.
std::optional<double> parseFloat(std::string_view text, int bits);
void appendDescription(std::string& out, const Value& value);
std::optional<Error> parseTime(std::string_view text, gostd::Time& time);
bool equalFoldASCII(std::string_view a, std::string_view b);
}  // namespace detail

template <>
struct Coder<bool> {
    static std::string typeName() { return "bool"; }
    static bool isEmpty(bool v) { return !v; }
    static void encode(Encoder& e, bool v) { e.writeBool(v); }
    static void decode(Decoder& d, bool& v) {
        if (d.peek() == Decoder::Token::boolean) {
            v = d.readBool();
        } else if (d.peek() == Decoder::Token::null) {
            d.readNull();
        } else {
            d.mismatch(typeName());
        }
    }
    static void describe(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
struct Coder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string typeName() {
        const char* base = std::is_signed_v<T> ? "int" : "uint";
        switch (sizeof(T)) {
            case 1:
                return std::string(base) + "8";
            case 2:
                return std::string(base) + "16";
            case 4:
                return base;
            default:
                return std::string(base) + "64";
        }
    }
    static bool isEmpty(T v) { return v == 0; }
    static void encode(Encoder& e, T v) {
        if constexpr (std::is_signed_v<T>) {
            e.writeInt(v);
        } else {
            e.writeUint(v);
        }
    }
    static void decode(Decoder& d, T& v) {
        if (d.peek() == Decoder::Token::null) return d.readNull();
        if (d.peek() != Decoder::Token::number) return d.mismatch(typeName());
        const std::string_view text = d.readNumber();
        T parsed{};
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (error != std::errc() || end != text.data() + text.size()) {
            return d.typeError("number " + std::string(text), typeName());
        }
        v = parsed;
    }
    static void describe(std::string& out, T v) { out += std::to_string(v); }
};

template <class T>
struct Coder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr int kBits = sizeof(T) == 4 ? 32 : 64;
    static std::string typeName() { return kBits == 32 ? "float32" : "float64"; }
    static bool isEmpty(T v) { return v == 0; }
    static void encode(Encoder& e, T v) { e.writeFloat(static_cast<double>(v), kBits); }
    static void decode(Decoder& d, T& v) {
        if (d.peek() == Decoder::Token::null) return d.readNull();
        if (d.peek() != Decoder::Token::number) return d.mismatch(typeName());
        const std::string_view text = d.readNumber();
        const auto parsed = detail::parseFloat(text, kBits);
        if (!parsed) return d.typeError("number " + std::string(text), typeName());
        v = static_cast<T>(*parsed);
    }
    static void describe(std::string& out, T v) { out += detail::describeFloat(v, kBits); }
};

template <>
struct Coder<std::string> {
    static std::string typeName() { return "string"; }
    static bool isEmpty(const std::string& v) { return v.empty(); }
    static void encode(Encoder& e, const std::string& v) { e.writeString(v); }
    static void decode(Decoder& d, std::string& v) {
        if (d.peek() == Decoder::Token::string) {
            v = d.readString();
        } else if (d.peek() == Decoder::Token::null) {
            d.readNull();
        } else {
            d.mismatch(typeName());
        }
    }
    static void describe(std::string& out, const std::string& v) { out += v; }
};

template <class T>
struct Coder<std::optional<T>> {
    static std::string typeName() { return "*" + Coder<T>::typeName(); }
    static bool isEmpty(const std::optional<T>& v) { return !v.has_value(); }
    static void encode(Encoder& e, const std::optional<T>& v) {
        if (v) {
            Coder<T>::encode(e, *v);
        } else {
            e.writeNull();
        }
    }
    static void decode(Decoder& d, std::optional<T>& v) {
        if (d.peek() == Decoder::Token::null) {
            d.readNull();
            v.reset();
            return;
        }
        if (!v) v.emplace();
        Coder<T>::decode(d, *v);
    }
    static void describe(std::string& out, const std::optional<T>& v) {
        if (v) {
            Coder<T>::describe(out, *v);
        } else {
            out += "<nil>";
        }
    }
};

template <class T, class A>
struct Coder<std::vector<T, A>> {
    static std::string typeName() { return "[]" + Coder<T>::typeName(); }
    static bool isEmpty(const std::vector<T, A>& v) { return v.empty(); }
    static void encode(Encoder& e, const std::vector<T, A>& v) {
        e.beginArray();
        for (const auto& item : v) {
            if (e.failed()) return;
            e.element();
            Coder<T>::encode(e, item);
        }
        e.endArray();
    }
    static void decode(Decoder& d, std::vector<T, A>& v) {
        if (d.peek() == Decoder::Token::null) {
            d.readNull();
            v.clear();
            return;
        }
        if (d.peek() != Decoder::Token::array) return d.mismatch(typeName());
        v.clear();
        d.beginArray();
        while (!d.failed() && d.nextElement()) Coder<T>::decode(d, v.emplace_back());
    }
    static void describe(std::string& out, const std::vector<T, A>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            Coder<T>::describe(out, v[i]);
        }
        out += ']';
    }
};

namespace detail {

template <class K>
std::string mapKeyText(const K& key) {
    if constexpr (std::is_integral_v<K>) {
        return std::to_string(key);
    } else {
        return std::string(key);
    }
}

template <class Map>
struct MapCoder {
    using K = typename Map::key_type;
    using V = typename Map::mapped_type;
    static_assert(std::is_integral_v<K> || std::is_convertible_v<K, std::string_view>, "map keys are text or integers");

    static std::string typeName() {
        if constexpr (std::is_integral_v<K>) {
            return "map[" + Coder<K>::typeName() + "]" + Coder<V>::typeName();
        } else {
            return "map[string]" + Coder<V>::typeName();
        }
    }
    static bool isEmpty(const Map& v) { return v.empty(); }
    // Keys sorted by their text, as Go writes maps.
    static std::vector<std::pair<std::string, const V*>> sorted(const Map& v) {
        std::vector<std::pair<std::string, const V*>> entries;
        entries.reserve(v.size());
        for (const auto& [key, value] : v) entries.emplace_back(mapKeyText(key), &value);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return entries;
    }
    static void encode(Encoder& e, const Map& v) {
        e.beginObject();
        for (const auto& [key, value] : sorted(v)) {
            if (e.failed()) return;
            e.key(key);
            Coder<V>::encode(e, *value);
        }
        e.endObject();
    }
    // Go keeps the entries a map already holds and adds the document's.
    static void decode(Decoder& d, Map& v) {
        if (d.peek() == Decoder::Token::null) {
            d.readNull();
            v.clear();
            return;
        }
        if (d.peek() != Decoder::Token::object) return d.mismatch(typeName());
        d.beginObject();
        std::string key;
        while (!d.failed() && d.nextKey(key)) {
            if constexpr (std::is_integral_v<K>) {
                K parsed{};
                const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), parsed);
                if (error != std::errc() || end != key.data() + key.size()) {
                    d.typeError("number " + key, Coder<K>::typeName());
                    d.skip();
                    continue;
                }
                Coder<V>::decode(d, v[parsed]);
            } else {
                Coder<V>::decode(d, v[K(key)]);
            }
        }
    }
    static void describe(std::string& out, const Map& v) {
        out += "map[";
        bool first = true;
        for (const auto& [key, value] : sorted(v)) {
            if (!first) out += ' ';
            first = false;
            out += key;
            out += ':';
            Coder<V>::describe(out, *value);
        }
        out += ']';
    }
};

}  // namespace detail

template <class K, class V, class C, class A>
struct Coder<std::map<K, V, C, A>> : detail::MapCoder<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Coder<std::unordered_map<K, V, H, E, A>> : detail::MapCoder<std::unordered_map<K, V, H, E, A>> {};

template <>
struct Coder<Value> {
    static std::string typeName() { return "interface {}"; }
    static bool isEmpty(const Value& v) { return v.is_null(); }
    static void encode(Encoder& e, const Value& v) { e.writeValue(v); }
    static void decode(Decoder& d, Value& v) { v = d.readValue(); }
    static void describe(std::string& out, const Value& v) { detail::appendDescription(out, v); }
};

template <>
struct Coder<RawMessage> {
    static std::string typeName() { return "json.RawMessage"; }
    static bool isEmpty(const RawMessage& v) { return v.bytes.empty(); }
    static void encode(Encoder& e, const RawMessage& v) {
        if (v.bytes.empty()) return e.writeNull();
        e.writeRaw(v.bytes);
    }
    static void decode(Decoder& d, RawMessage& v) { v.bytes = std::string(d.readRaw()); }
    static void describe(std::string& out, const RawMessage& v) { out += v.bytes; }
};

template <>
struct Coder<gostd::Time> {
    static std::string typeName() { return "time.Time"; }
    static bool isEmpty(const gostd::Time&) { return false; }
    static void encode(Encoder& e, const gostd::Time& v) { e.writeTime(v); }
    static void decode(Decoder& d, gostd::Time& v) {
        switch (d.peek()) {
            case Decoder::Token::null:
                return d.readNull();
            case Decoder::Token::string:
                if (auto error = detail::parseTime(d.readString(), v)) d.fail(*error);
                return;
            default:
                d.skip();
                d.fail(Error("Time.UnmarshalJSON: input is not a JSON string"));
        }
    }
    static void describe(std::string& out, const gostd::Time& v) { out += gostd::formatRFC3339Nano(v); }
};

// A record's coder. Its three operations are defined below the class, so that a record whose coder
// many files use can have it instantiated once, in its own .cpp:
//   extern template struct tarvelon::vlib::json::Coder<Manifest>;  // in manifest.h
//   template struct tarvelon::vlib::json::Coder<Manifest>;         // in manifest.cpp
template <Record T>
struct Coder<T> {
    static std::string typeName() { return std::string(shortTypeName<T>()); }
    static bool isEmpty(const T&) { return false; }

    static void encode(Encoder& e, const T& v);
    static void decode(Decoder& d, T& v);
    static void describe(std::string& out, const T& v);

    template <class R>
    static void encodeFields(Encoder& e, const R& v) {
        applyFields([&](const auto&... field) { (encodeField(e, v, field), ...); }, R::jsonFields());
    }

    // `owner`: the record being decoded, which errors name also for the fields of its embedded ones.
    template <class R>
    static bool decodeField(Decoder& d, R& v, std::string_view key, bool foldCase, const std::string& owner) {
        return applyFields([&](const auto&... field) { return (decodeOne(d, v, key, foldCase, owner, field) || ...); },
                           R::jsonFields());
    }

    template <class R>
    static void describeFields(std::string& out, const R& v, bool& first) {
        applyFields([&](const auto&... field) { (describeOne(out, v, first, field), ...); }, R::jsonFields());
    }

private:
    template <class R, class Base>
    static void encodeField(Encoder& e, const R& v, const Embedded<Base>&) {
        encodeFields<Base>(e, static_cast<const Base&>(v));
    }
    template <class R, class Owner, class M>
    static void encodeField(Encoder& e, const R& v, const Field<Owner, M>& field) {
        if (e.failed()) return;
        const M& value = v.*(field.member);
        if (field.omitEmpty && Coder<M>::isEmpty(value)) return;
        e.key(field.name);
        Coder<M>::encode(e, value);
    }

    template <class R, class Base>
    static bool decodeOne(Decoder& d, R& v, std::string_view key, bool foldCase, const std::string& owner,
                          const Embedded<Base>&) {
        return decodeField<Base>(d, static_cast<Base&>(v), key, foldCase, owner);
    }
    template <class R, class Owner, class M>
    static bool decodeOne(Decoder& d, R& v, std::string_view key, bool foldCase, const std::string& owner,
                          const Field<Owner, M>& field) {
        if (foldCase ? !detail::equalFoldASCII(field.name, key) : field.name != key) return false;
        const auto context = d.enterField(owner, field.name);
        Coder<M>::decode(d, v.*(field.member));
        d.leaveField(context);
        return true;
    }

    template <class R, class Base>
    static void describeOne(std::string& out, const R& v, bool& first, const Embedded<Base>&) {
        describeFields<Base>(out, static_cast<const Base&>(v), first);
    }
    template <class R, class Owner, class M>
    static void describeOne(std::string& out, const R& v, bool& first, const Field<Owner, M>& field) {
        if (!first) out += ' ';
        first = false;
        out.append(field.name).append(":");
        Coder<M>::describe(out, v.*(field.member));
    }
};

template <Record T>
void Coder<T>::encode(Encoder& e, const T& v) {
    e.beginObject();
    encodeFields(e, v);
    e.endObject();
}

template <Record T>
void Coder<T>::decode(Decoder& d, T& v) {
    if (d.peek() == Decoder::Token::null) return d.readNull();
    if (d.peek() != Decoder::Token::object) return d.mismatch(typeName());
    d.beginObject();
    const std::string owner = typeName();
    std::string key;
    while (!d.failed() && d.nextKey(key)) {
        if (!decodeField(d, v, key, false, owner) && !decodeField(d, v, key, true, owner)) d.skip();
    }
}

template <Record T>
void Coder<T>::describe(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    describeFields(out, v, first);
    out += '}';
}

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
Result<std::string> MarshalIndent(const T& value, std::string_view prefix, std::string_view indent) {
    Encoder encoder(true, prefix, indent);
    Coder<T>::encode(encoder, value);
    if (encoder.failed()) return gostd::Unexpected(*encoder.error());
    return encoder.take();
}

template <class T>
Result<std::string> Marshal(const T& value) {
    Encoder encoder;
    Coder<T>::encode(encoder, value);
    if (encoder.failed()) return gostd::Unexpected(*encoder.error());
    return encoder.take();
}

// Invalid JSON leaves `value` as it was; a mismatched type fills what fits and names the first
// mismatch.
template <class T>
Result<void> Unmarshal(std::string_view data, T& value) {
    if (auto invalid = checkValid(data)) return gostd::Unexpected(*invalid);
    Decoder decoder(data);
    Coder<T>::decode(decoder, value);
    if (auto error = decoder.result()) return gostd::Unexpected(*error);
    return {};
}

// The value printed as Go's %+v prints a record ({key:value ...}, with the JSON keys as names).
template <class T>
std::string describe(const T& value) {
    std::string out;
    Coder<T>::describe(out, value);
    return out;
}

}  // namespace tarvelon::vlib::json
