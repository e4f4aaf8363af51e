#pragma once

#include <stdexcept>
#include <string>

namespace tarvelon::platform::foundation {

// A thrown error carrying a value of a component's error enumeration; callers catch
// `TypedError<Component::Errors>` and switch on `value()`.
template <class E>
class TypedError : public std::runtime_error {
public:
    TypedError(E value, const std::string& description) : std::runtime_error(description), value_(value) {}
    E value() const { return value_; }

private:
    E value_;
};

}  // namespace tarvelon::platform::foundation
