#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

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

// The platform's text for an error that offers no description of its own, as users and peers see
// it: "The operation couldn’t be completed. (<type name> error <code>.)". The type name is the
// error type's qualified name ("Tarvelon.ServiceProvider.Errors") and the code its case number,
// counted from 0 in declaration order.
std::string genericErrorDescription(std::string_view typeName, long long code);

// An error case without a text of its own. Rendered plainly (`what()`, as a log line or a reply's
// description text shows it) it is its case name; for display (`localizedDescription()`) it is the
// platform's generic text.
template <class E>
class UndescribedError : public TypedError<E> {
public:
    UndescribedError(E value, std::string_view caseName, std::string_view typeName)
        : TypedError<E>(value, std::string(caseName)),
          localizedDescription_(genericErrorDescription(typeName, static_cast<long long>(value))) {}
    const std::string& localizedDescription() const { return localizedDescription_; }

private:
    std::string localizedDescription_;
};

}  // namespace tarvelon::platform::foundation
