#pragma once

// The host name and the local addresses of the host record. The interface list comes through an
// `InterfaceLister`, so that tests run the helpers on tables.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// An interface address with its network mask.
struct InterfaceAddress {
    std::array<std::uint8_t, 16> ip{};  // IPv4 as IPv4-mapped IPv6
    int prefixLength = 0;
    bool ipv4 = false;  // from an IPv4 address record (prefix length of 32 bits)

    // "10.0.0.1/24" or "fe80::1/64"; none when `cidr` does not parse. For tables in tests.
    static InterfaceAddress parse(const std::string& cidr);
    // The address alone: dotted decimal when it has an IPv4 form.
    std::string addressText() const;
    // Address and prefix length, as "10.0.0.5/24".
    std::string String() const;
    // Go's IP.To4: an IPv4 address, or an IPv4-mapped IPv6 address.
    bool hasIPv4Form() const;
    // Go's IP.IsGlobalUnicast: neither unspecified, loopback, multicast, link-local nor the
    // limited broadcast; private ranges count.
    bool isGlobalUnicast() const;
};

struct Interface {
    int Index = 0;
    std::string Name;
    std::vector<std::uint8_t> HardwareAddr;  // empty when the interface has none
    std::vector<InterfaceAddress> Addrs;
    int MTU = 0;
    // Of "up", "broadcast", "loopback", "pointtopoint", "multicast", those set, in that order.
    std::vector<std::string> Flags;

    // The hardware address as colon-separated lower-case hex pairs ("aa:bb:cc:dd:ee:ff").
    std::string hardwareAddrText() const;
};

// The interfaces in the system's order, each with its addresses.
using InterfaceLister = std::function<gostd::Result<std::vector<Interface>>()>;
// From getifaddrs: hardware addresses from the packet family (all-zero ones, as loopback's, count
// as none), IPv4 and IPv6 addresses with their masks, the flags; the MTU from SIOCGIFMTU (0 when
// unreadable); ordered by interface index.
gostd::Result<std::vector<Interface>> systemInterfaces();

// The host name the system reports, cut before its first ".".
gostd::Result<std::string> hostname();

struct LocalIPv4 {
    std::string primary;           // the first of `all`, or empty
    std::vector<std::string> all;  // dotted decimal, in interface order
};
// Global unicast addresses with an IPv4 form; empty results when the interfaces cannot be listed.
LocalIPv4 GetLocalIPV4(const InterfaceLister& interfaces = systemInterfaces);

// The hardware address ("aa:bb:cc:dd:ee:ff") of the last interface that holds exactly the address
// `address` (compared without the mask); empty when none does or nothing can be listed.
std::string GetMacAddr(const std::string& address, const InterfaceLister& interfaces = systemInterfaces);

// Every 6-byte hardware address, sorted ascending, repeats kept.
gostd::Result<std::vector<std::string>> GetMacAddrs(const InterfaceLister& interfaces = systemInterfaces);

}  // namespace tarvelon::vlib::vlib
