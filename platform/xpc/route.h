#pragma once

// Typed routes: a route is defined once, shared by client and server, and identified on every
// request by its name, the short names of its message and reply types and whether it expects a
// reply. A request reaches a handler only when all four equal those of a registered route.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/date.h"
#include "platform/foundation/url.h"

namespace tarvelon::platform::xpc {

// The short name of a message or reply type, without enclosing namespaces (two types of one short
// name in different namespaces look alike). Records declare `static constexpr std::string_view
// xpcTypeName`; types defined elsewhere get a specialisation beside the routes that carry them.
template <class T>
struct TypeName;

template <class T>
concept HasXPCTypeName = requires {
    { T::xpcTypeName } -> std::convertible_to<std::string_view>;
};

template <HasXPCTypeName T>
struct TypeName<T> {
    static std::string name() { return std::string(T::xpcTypeName); }
};

template <>
struct TypeName<bool> {
    static std::string name() { return "Bool"; }
};
template <>
struct TypeName<std::int64_t> {
    static std::string name() { return "Int"; }
};
template <>
struct TypeName<double> {
    static std::string name() { return "Double"; }
};
template <>
struct TypeName<std::string> {
    static std::string name() { return "String"; }
};
template <>
struct TypeName<foundation::URL> {
    static std::string name() { return "URL"; }
};
template <>
struct TypeName<foundation::Date> {
    static std::string name() { return "Date"; }
};
template <class T>
struct TypeName<std::vector<T>> {
    static std::string name() { return "Array<" + TypeName<T>::name() + ">"; }
};
template <class T>
struct TypeName<std::optional<T>> {
    static std::string name() { return "Optional<" + TypeName<T>::name() + ">"; }
};

// What travels with every request to identify its route.
struct RouteDescriptor {
    std::string name;
    std::optional<std::string> messageType;  // none: the route carries no message
    std::optional<std::string> replyType;    // none: the route has no reply
    bool expectsReply = false;

    // "name (message: X, reply: Y)", for errors and logs.
    std::string description() const;

    friend bool operator==(const RouteDescriptor&, const RouteDescriptor&) = default;
};

// A route with a message of type `Message` and a reply of type `Reply`; `void` stands for none,
// giving the four shapes. Routes hold no state; definitions build each once and share it.
template <class Message = void, class Reply = void>
class Route {
public:
    using MessageType = Message;
    using ReplyType = Reply;

    explicit Route(std::string name) {
        descriptor_.name = std::move(name);
        if constexpr (!std::is_void_v<Message>) descriptor_.messageType = TypeName<Message>::name();
        if constexpr (!std::is_void_v<Reply>) descriptor_.replyType = TypeName<Reply>::name();
        descriptor_.expectsReply = !std::is_void_v<Reply>;
    }

    const RouteDescriptor& descriptor() const { return descriptor_; }
    const std::string& name() const { return descriptor_.name; }

private:
    RouteDescriptor descriptor_;
};

}  // namespace tarvelon::platform::xpc
