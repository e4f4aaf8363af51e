#include "vlib/vlib/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "platform/foundation/file_descriptor.h"
#include "platform/gostd/format.h"

namespace tarvelon::vlib::vlib {

using gostd::Error;

namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool mappedPrefix(const std::array<std::uint8_t, 16>& ip) {
    return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin());
}

int prefixFromMask(const std::uint8_t* mask, std::size_t size) {
    int ones = 0;
    for (std::size_t i = 0; i < size; ++i) ones += __builtin_popcount(mask[i]);
    return ones;
}

std::string hardwareText(const std::vector<std::uint8_t>& address) {
    std::string text;
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (i > 0) text += ':';
        text += gostd::Sprintf("%02x", address[i]);
    }
    return text;
}

std::vector<std::string> flagNames(unsigned flags) {
    std::vector<std::string> names;
    for (const auto& [bit, name] : {std::pair<unsigned, const char*>{IFF_UP, "up"},
                                    {IFF_BROADCAST, "broadcast"},
                                    {IFF_LOOPBACK, "loopback"},
                                    {IFF_POINTOPOINT, "pointtopoint"},
                                    {IFF_MULTICAST, "multicast"}}) {
        if ((flags & bit) != 0) names.emplace_back(name);
    }
    return names;
}

}  // namespace

std::string Interface::hardwareAddrText() const { return hardwareText(HardwareAddr); }

InterfaceAddress InterfaceAddress::parse(const std::string& cidr) {
    InterfaceAddress address;
    const auto slash = cidr.find('/');
    const std::string ip = cidr.substr(0, slash);
    address.prefixLength = slash == std::string::npos ? 0 : std::stoi(cidr.substr(slash + 1));
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), address.ip.begin());
        std::memcpy(address.ip.data() + 12, &v4, 4);
        address.ipv4 = true;
    } else {
        ::inet_pton(AF_INET6, ip.c_str(), address.ip.data());
    }
    return address;
}

bool InterfaceAddress::hasIPv4Form() const { return mappedPrefix(ip); }

std::string InterfaceAddress::addressText() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (hasIPv4Form()) {
        ::inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, ip.data(), text, sizeof text);
    }
    return text;
}

std::string InterfaceAddress::String() const { return addressText() + "/" + std::to_string(prefixLength); }

bool InterfaceAddress::isGlobalUnicast() const {
    if (hasIPv4Form()) {
        const std::uint8_t* v4 = ip.data() + 12;
        const bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
        const bool broadcast = v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
        const bool loopback = v4[0] == 127;
        const bool multicast = (v4[0] & 0xF0) == 0xE0;
        const bool linkLocal = v4[0] == 169 && v4[1] == 254;
        return !(unspecified || broadcast || loopback || multicast || linkLocal);
    }
    const bool unspecified = std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
    const bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
    const bool multicast = ip[0] == 0xFF;
    const bool linkLocal = ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80;
    return !(unspecified || loopback || multicast || linkLocal);
}

gostd::Result<std::vector<Interface>> systemInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return gostd::Unexpected(gostd::wrap(Error::fromErrno(errno), "route ip+net"));
    struct Free {
        void operator()(ifaddrs* addresses) const { ::freeifaddrs(addresses); }
    };
    std::unique_ptr<ifaddrs, Free> owner(list);
    std::map<unsigned, Interface> byIndex;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const unsigned index = ::if_nametoindex(entry->ifa_name);
        if (index == 0) continue;
        Interface& interface = byIndex[index];
        interface.Index = static_cast<int>(index);
        interface.Name = entry->ifa_name;
        interface.Flags = flagNames(entry->ifa_flags);
        if (entry->ifa_addr == nullptr) continue;
        switch (entry->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
                std::vector<std::uint8_t> hardware(link->sll_addr, link->sll_addr + length);
                // An all-zero address (loopback, some tunnels) is no hardware address.
                if (std::any_of(hardware.begin(), hardware.end(), [](std::uint8_t b) { return b != 0; })) {
                    interface.HardwareAddr = std::move(hardware);
                }
                break;
            }
            case AF_INET: {
                InterfaceAddress address;
                std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), address.ip.begin());
                std::memcpy(address.ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                            4);
                address.ipv4 = true;
                if (entry->ifa_netmask != nullptr) {
                    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
                    address.prefixLength = prefixFromMask(reinterpret_cast<const std::uint8_t*>(&mask->sin_addr), 4);
                }
                interface.Addrs.push_back(address);
                break;
            }
            case AF_INET6: {
                InterfaceAddress address;
                std::memcpy(address.ip.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
                if (entry->ifa_netmask != nullptr) {
                    const auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
                    address.prefixLength = prefixFromMask(reinterpret_cast<const std::uint8_t*>(&mask->sin6_addr), 16);
                }
                interface.Addrs.push_back(address);
                break;
            }
            default:
                break;
        }
    }
    const platform::foundation::FileDescriptor probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::vector<Interface> interfaces;
    for (auto& [index, interface] : byIndex) {
        ifreq request{};
        std::strncpy(request.ifr_name, interface.Name.c_str(), IFNAMSIZ - 1);
        if (probe.valid() && ::ioctl(probe.get(), SIOCGIFMTU, &request) == 0) interface.MTU = request.ifr_mtu;
        interfaces.push_back(std::move(interface));
    }
    return interfaces;
}

gostd::Result<std::string> hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return gostd::Unexpected(Error::fromErrno(errno));
    std::string text = name;
    return text.substr(0, text.find('.'));
}

LocalIPv4 GetLocalIPV4(const InterfaceLister& interfaces) {
    LocalIPv4 result;
    auto listed = interfaces();
    if (!listed) return result;
    for (const auto& interface : *listed) {
        for (const auto& address : interface.Addrs) {
            if (!address.isGlobalUnicast() || !address.hasIPv4Form()) continue;
            result.all.push_back(address.addressText());
        }
    }
    if (!result.all.empty()) result.primary = result.all.front();
    return result;
}

std::string GetMacAddr(const std::string& address, const InterfaceLister& interfaces) {
    auto listed = interfaces();
    if (!listed) return {};
    std::string found;
    for (const auto& interface : *listed) {
        // The address part compared exactly: a substring would let 10.0.0.1 pick the interface that
        // holds 10.0.0.12, and the host record would carry another interface's hardware address.
        const bool holds = std::any_of(interface.Addrs.begin(), interface.Addrs.end(),
                                       [&](const InterfaceAddress& held) { return held.addressText() == address; });
        if (holds) found = hardwareText(interface.HardwareAddr);
    }
    return found;
}

gostd::Result<std::vector<std::string>> GetMacAddrs(const InterfaceLister& interfaces) {
    auto listed = interfaces();
    if (!listed) return gostd::Unexpected(listed.error());
    std::vector<std::string> addresses;
    for (const auto& interface : *listed) {
        if (interface.HardwareAddr.size() == 6) addresses.push_back(hardwareText(interface.HardwareAddr));
    }
    std::sort(addresses.begin(), addresses.end());
    return addresses;
}

}  // namespace tarvelon::vlib::vlib
