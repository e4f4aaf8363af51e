#pragma once

// Probes whether the host can resolve names and reach the internet, for the firewall record of
// the contain-host task: three attempts 5 s apart, true as soon as one succeeds. The targets are
// library settings (vlib/settings), so tests point them at loopback.

#include <chrono>
#include <cstdint>
#include <string>

#include "vlib/context/sleeper.h"

namespace tarvelon::vlib::firewall {

struct ProbeTargets {
    // Resolved through the system's resolver by `CanDns`.
    std::string hostName;
    // Connected to over TCP by `CanConnect`.
    std::string address;
    std::uint16_t port = 80;

    // The settings' probe host name, and port 80 of the public resolver's address.
    static ProbeTargets fromSettings();
};

// The probes on the settings' targets, pausing in real time.
bool CanDns();
bool CanConnect();

bool CanDns(const ProbeTargets& targets, context::Sleeper& sleeper);
// Each attempt connects within `connectLimit` and closes the connection at once.
bool CanConnect(const ProbeTargets& targets, context::Sleeper& sleeper,
                std::chrono::milliseconds connectLimit = std::chrono::seconds(30));

}  // namespace tarvelon::vlib::firewall
