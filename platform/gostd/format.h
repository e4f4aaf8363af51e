#pragma once

// Go's fmt for the agent side's texts: `Sprintf` with Go's verbs, `Sprint` with Go's spacing rule,
// and `Errorf`, whose %w keeps the wrapped error as a cause. Format strings are written as the
// system's texts give them ("unable to %s %s: %w").
//
// Verbs: %v (%+v, %#v), %s, %q, %d, %b, %o, %O, %x, %X, %c, %U, %t, %e, %E, %f, %F, %g, %G, %T,
// %w, %%; flags + - # 0 space; width and precision as digits. Mistakes print as Go prints them:
// "%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=3)", "%!(NOVERB)".
//
// Arguments: bool, integers, floating point, anything that converts to std::string_view, `Error`,
// std::optional<Error> (nullopt prints "<nil>"), std::chrono durations (Go's Duration text for %v,
// the nanosecond count for %d), types with `String()` (Go's Stringer), and records with
// `goFormat(bool withFieldNames)` for %v and %+v.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/gostd/duration.h"
#include "platform/gostd/error.h"

namespace tarvelon::platform::gostd {

template <class T>
concept Stringer = requires(const T& v) {
    { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept GoRecord = requires(const T& v) {
    { v.goFormat(true) } -> std::convertible_to<std::string>;
};

// One argument of a format call. It refers to the caller's value, which outlives the call.
class Arg {
public:
    enum class Kind : std::uint8_t { nil, boolean, signedInteger, unsignedInteger, floating, text, error, custom };
    // How a custom or duration argument prints itself: String() or goFormat(withFieldNames).
    using Describe = std::string (*)(const void* object, bool withFieldNames);

    Kind kind = Kind::nil;
    std::string_view typeName;
    bool boolean = false;
    std::int64_t signedValue = 0;
    std::uint64_t unsignedValue = 0;
    double floating = 0;
    int floatBits = 64;
    std::string_view text;
    const Error* error = nullptr;
    const void* object = nullptr;
    Describe describe = nullptr;
    bool describesRecord = false;  // goFormat (%v, %+v) rather than String() (%v %s %q %x %X)
};

namespace detail {

template <class T>
constexpr std::string_view signedTypeName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
}

template <class T>
constexpr std::string_view unsignedTypeName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint";
    return "uint64";
}

template <class T>
std::string describeStringer(const void* object, bool) {
    return std::string(static_cast<const T*>(object)->String());
}

template <class T>
std::string describeRecord(const void* object, bool withFieldNames) {
    return std::string(static_cast<const T*>(object)->goFormat(withFieldNames));
}

template <class Duration>
std::string describeDuration(const void* object, bool) {
    return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(*static_cast<const Duration*>(object)));
}

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

}  // namespace detail

template <class T>
Arg makeArg(const T& v) {
    Arg a;
    if constexpr (std::is_same_v<T, bool>) {
        a.kind = Arg::Kind::boolean, a.typeName = "bool", a.boolean = v;
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char32_t>) {
        a.kind = Arg::Kind::signedInteger, a.typeName = "int32", a.signedValue = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        a.kind = Arg::Kind::signedInteger, a.typeName = detail::signedTypeName<T>(), a.signedValue = v;
    } else if constexpr (std::is_integral_v<T>) {
        a.kind = Arg::Kind::unsignedInteger, a.typeName = detail::unsignedTypeName<T>(), a.unsignedValue = v;
    } else if constexpr (std::is_floating_point_v<T>) {
        a.kind = Arg::Kind::floating, a.floating = static_cast<double>(v);
        a.floatBits = sizeof(T) == 4 ? 32 : 64;
        a.typeName = sizeof(T) == 4 ? "float32" : "float64";
    } else if constexpr (std::is_same_v<T, Error>) {
        a.kind = Arg::Kind::error, a.typeName = "*errors.errorString", a.error = &v;
    } else if constexpr (std::is_same_v<T, std::optional<Error>>) {
        if (v) {
            a.kind = Arg::Kind::error, a.typeName = "*errors.errorString", a.error = &*v;
        }
    } else if constexpr (std::is_pointer_v<T> && std::is_convertible_v<T, const char*>) {
        a.kind = Arg::Kind::text, a.typeName = "string",
        a.text = v == nullptr ? std::string_view() : std::string_view(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        a.kind = Arg::Kind::text, a.typeName = "string", a.text = std::string_view(v);
    } else if constexpr (detail::IsDuration<T>::value) {
        a.kind = Arg::Kind::signedInteger, a.typeName = "time.Duration";
        a.signedValue = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
        a.object = &v, a.describe = &detail::describeDuration<T>;
    } else if constexpr (GoRecord<T>) {
        a.kind = Arg::Kind::custom, a.typeName = "struct", a.object = &v;
        a.describe = &detail::describeRecord<T>, a.describesRecord = true;
    } else if constexpr (Stringer<T>) {
        a.kind = Arg::Kind::custom, a.typeName = "fmt.Stringer", a.object = &v;
        a.describe = &detail::describeStringer<T>;
    } else {
        static_assert(sizeof(T) == 0, "no Go form for this type: give it String() or goFormat(bool)");
    }
    return a;
}

// The engines behind the templates. `wrapped`, when given, receives the indexes of the error
// arguments printed by %w.
std::string sprintfArgs(std::string_view format, std::span<const Arg> args,
                        std::vector<std::size_t>* wrapped = nullptr);
std::string sprintArgs(std::span<const Arg> args);
// strconv.FormatFloat for the formats e, E, f, g, G (precision -1: the shortest exact form).
std::string formatFloat(double value, char format, int precision, int bits = 64);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
    const Arg list[] = {makeArg(args)..., Arg{}};
    return sprintfArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// Values in their default form, run together, with a blank between two neighbours when neither is
// a string.
template <class... A>
std::string Sprint(const A&... args) {
    const Arg list[] = {makeArg(args)..., Arg{}};
    return sprintArgs(std::span<const Arg>(list, sizeof...(A)));
}

// An error whose text is the expansion; every error printed with %w becomes a cause, so `is` sees
// through it.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
    const Arg list[] = {makeArg(args)..., Arg{}};
    std::vector<std::size_t> wrapped;
    std::string text = sprintfArgs(format, std::span<const Arg>(list, sizeof...(A)), &wrapped);
    std::vector<Error> causes;
    causes.reserve(wrapped.size());
    for (const auto index : wrapped) causes.push_back(*list[index].error);
    return Error(std::move(text), ErrorKind::other, std::move(causes));
}

}  // namespace tarvelon::platform::gostd
