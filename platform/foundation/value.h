#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/date.h"

namespace tarvelon::platform::foundation {

// The document tree shared by the JSON, property-list and XPC codings. Objects keep their keys in
// insertion order, because several formats are written in declared key order.
class Value {
public:
    enum class Kind { null, boolean, integer, unsignedInteger, real, string, data, date, array, object };

    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;
    using Object = std::vector<Member>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage_(b) {}
    Value(int v) : storage_(std::int64_t{v}) {}
    Value(long v) : storage_(std::int64_t{v}) {}
    Value(long long v) : storage_(std::int64_t{v}) {}
    Value(unsigned v) : storage_(std::int64_t{v}) {}
    // Integers are held signed whenever they fit, so that 5 reads the same from every format.
    Value(unsigned long v) { setUnsigned(v); }
    Value(unsigned long long v) { setUnsigned(v); }
    Value(double d) : storage_(d) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(Data d) : storage_(std::move(d)) {}
    Value(Date d) : storage_(d) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Object o) : storage_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    // Integer or real.
    bool isNumber() const { return kind() == Kind::integer || kind() == Kind::unsignedInteger || kind() == Kind::real; }

    bool asBool() const { return std::get<bool>(storage_); }
    std::int64_t asInteger() const { return std::get<std::int64_t>(storage_); }
    std::uint64_t asUnsignedInteger() const { return std::get<std::uint64_t>(storage_); }
    double asReal() const { return std::get<double>(storage_); }
    const std::string& asString() const { return std::get<std::string>(storage_); }
    const Data& asData() const { return std::get<Data>(storage_); }
    Date asDate() const { return std::get<Date>(storage_); }
    const Array& asArray() const { return std::get<Array>(storage_); }
    Array& asArray() { return std::get<Array>(storage_); }
    const Object& asObject() const { return std::get<Object>(storage_); }
    Object& asObject() { return std::get<Object>(storage_); }

    // Object member lookup; when a key repeats, the last one wins (as JSON parsers do).
    const Value* find(std::string_view key) const;
    // Appends a member to an object (the caller keeps keys unique).
    void set(std::string key, Value value);

    friend bool operator==(const Value&, const Value&) = default;

    // Short name of the kind for error descriptions ("a string", "a number", ...).
    static const char* describe(Kind kind);

private:
    void setUnsigned(unsigned long long v) {
        if (v <= static_cast<unsigned long long>(INT64_MAX)) {
            storage_ = static_cast<std::int64_t>(v);
        } else {
            storage_ = static_cast<std::uint64_t>(v);
        }
    }

    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Data, Date, Array, Object>
        storage_;
};

}  // namespace tarvelon::platform::foundation
