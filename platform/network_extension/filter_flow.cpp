#include "platform/network_extension/filter_flow.h"

#include <sys/socket.h>

namespace tarvelon::platform::network_extension {

std::int32_t socketFamilyFromLinux(int linuxFamily) {
    return linuxFamily == AF_INET6 ? kSocketFamilyInet6 : linuxFamily;
}

}  // namespace tarvelon::platform::network_extension

namespace tarvelon::platform::network_extension {

namespace {

std::string describe(const std::optional<Endpoint>& endpoint) {
    if (!endpoint) return "none";
    if (const auto* host = std::get_if<HostEndpoint>(&*endpoint)) return host->hostname + ":" + host->port;
    return std::get<OtherEndpoint>(*endpoint).description;
}

}  // namespace

std::string FilterBrowserFlow::description() const {
    return "browser flow, url " + url + ", direction " + std::to_string(static_cast<int>(direction));
}

std::string FilterSocketFlow::description() const {
    return "socket flow, local " + describe(localEndpoint) + ", remote " + describe(remoteEndpoint) + ", family " +
           std::to_string(socketFamily) + ", type " + std::to_string(socketType) + ", protocol " +
           std::to_string(socketProtocol) + ", direction " + std::to_string(static_cast<int>(direction));
}

}  // namespace tarvelon::platform::network_extension
