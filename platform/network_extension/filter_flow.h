#pragma once

// Socket flows as the content filter sees them, standing in for the platform's filter flow
// objects. Every number is the platform's (macOS) value, whatever the host system's constants are:
// a flow built from Linux values maps its address family with `socketFamilyFromLinux`.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/uuid.h"

namespace tarvelon::platform::network_extension {

// Address families, socket types and protocols as the platform numbers them.
inline constexpr std::int32_t kSocketFamilyInet = 2;    // AF_INET
inline constexpr std::int32_t kSocketFamilyInet6 = 30;  // AF_INET6 (10 on Linux)
inline constexpr std::int32_t kSocketTypeStream = 1;    // SOCK_STREAM
inline constexpr std::int32_t kSocketTypeDgram = 2;     // SOCK_DGRAM
inline constexpr std::int32_t kProtocolTCP = 6;         // IPPROTO_TCP
inline constexpr std::int32_t kProtocolUDP = 17;        // IPPROTO_UDP

// The platform's family number of a Linux address family. AF_INET6 is the one family the system
// uses whose number differs; every other value is returned unchanged.
std::int32_t socketFamilyFromLinux(int linuxFamily);

enum class TrafficDirection : std::int32_t { any = 0, inbound = 1, outbound = 2 };

// An endpoint named by host and port, both as the texts the platform reports.
struct HostEndpoint {
    std::string hostname;
    std::string port;
    friend bool operator==(const HostEndpoint&, const HostEndpoint&) = default;
};

// An endpoint of any other kind (a URL, a service), described for logs only.
struct OtherEndpoint {
    std::string description;
    friend bool operator==(const OtherEndpoint&, const OtherEndpoint&) = default;
};

using Endpoint = std::variant<HostEndpoint, OtherEndpoint>;

// A flow the content filter is offered. The platform hands flows out as objects: one flow is one
// object for its whole life, so the filter tracks and compares flows by identity (shared pointers),
// never by their values. `identifier` is a fresh UUID per flow, for logs.
class FilterFlow {
public:
    virtual ~FilterFlow() = default;
    // The flow's kind as the platform names its class, for logs.
    virtual std::string className() const = 0;
    // The kind, endpoints and numbers of the flow, for logs.
    virtual std::string description() const = 0;

    std::string identifier = foundation::makeUUIDString();
    TrafficDirection direction = TrafficDirection::any;

protected:
    FilterFlow() = default;
    FilterFlow(const FilterFlow&) = default;
    FilterFlow& operator=(const FilterFlow&) = default;
};

// A flow of a web view (not a socket): the content filter lets it pass unexamined.
class FilterBrowserFlow : public FilterFlow {
public:
    std::string className() const override { return "FilterBrowserFlow"; }
    std::string description() const override;
    std::string url;
};

// One new socket flow offered to the content filter.
class FilterSocketFlow : public FilterFlow {
public:
    std::string className() const override { return "FilterSocketFlow"; }
    std::string description() const override;

    std::optional<Endpoint> localEndpoint;
    std::optional<Endpoint> remoteEndpoint;
    std::int32_t socketFamily = 0;
    std::int32_t socketType = 0;
    std::int32_t socketProtocol = 0;
    // The audit token of the application that opened the socket, as its raw bytes, when known.
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
};

}  // namespace tarvelon::platform::network_extension
