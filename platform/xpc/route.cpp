#include "platform/xpc/route.h"

namespace tarvelon::platform::xpc {

std::string RouteDescriptor::description() const {
    return "\"" + name + "\" (message: " + messageType.value_or("none") + ", reply: " + replyType.value_or("none") +
           (expectsReply ? ", expects reply)" : ", expects no reply)");
}

}  // namespace tarvelon::platform::xpc
