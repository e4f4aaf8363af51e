#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

const Value* Value::find(std::string_view key) const {
    const auto& members = asObject();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->first == key) return &it->second;
    }
    return nullptr;
}

void Value::set(std::string key, Value value) { asObject().emplace_back(std::move(key), std::move(value)); }

const char* Value::describe(Kind kind) {
    switch (kind) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return "a boolean";
        case Kind::integer:
        case Kind::unsignedInteger:
        case Kind::real:
            return "a number";
        case Kind::string:
            return "a string";
        case Kind::data:
            return "data";
        case Kind::date:
            return "a date";
        case Kind::array:
            return "an array";
        case Kind::object:
            return "a dictionary";
    }
    return "a value";
}

}  // namespace tarvelon::platform::foundation
