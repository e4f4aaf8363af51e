#include "platform/network_extension/filter_flow.h"

#include <sys/socket.h>

namespace tarvelon::platform::network_extension {

std::int32_t socketFamilyFromLinux(int linuxFamily) {
    return linuxFamily == AF_INET6 ? kSocketFamilyInet6 : linuxFamily;
}

}  // namespace tarvelon::platform::network_extension
