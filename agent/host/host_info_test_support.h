#pragma once

// For the agent's tests that run its readings: the host answers as one fixed Mac (macOS 14.2.1 on
// an arm64 Mac mini with one Ethernet interface and no extension), so that what reaches the
// portal is the same from run to run.

#include <string>
#include <utility>
#include <vector>

#include "agent/host/host_info.h"
#include "vlib/command/fake_runner.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::agent::testsupport {

inline void answerAsFixedMac(HostInfoSources& sources, vlib::command::FakeRunner& runner,
                             vlib::context::Sleeper& sleeper, std::string hostname = "mac-mini.example") {
    runner.setHandler([](const vlib::command::Command& command) -> gostd::Result<std::string> {
        std::string line = command.program;
        for (const auto& arg : command.args) line += " " + arg;
        if (line == "sw_vers -productVersion") return std::string("14.2.1");
        if (line == "sw_vers -productName") return std::string("macOS");
        if (line == "sw_vers -buildVersion") return std::string("23C71");
        if (line == "uname -srm") return std::string("Darwin 23.2.0 arm64");
        return gostd::Unexpected(gostd::Error("no such tool here"));
    });
    sources.runner = &runner;
    sources.defenderRunner = &runner;
    sources.hostname = [name = std::move(hostname)]() -> gostd::Result<std::string> { return name; };
    sources.interfaces = []() -> gostd::Result<std::vector<vlib::vlib::Interface>> {
        return std::vector<vlib::vlib::Interface>{{4, "en0", {0xaa, 0xbb, 0xcc, 0, 0, 1}, {}, 0, {}}};
    };
    sources.sleeper = &sleeper;
    sources.lastShutdownTime = []() -> gostd::Result<gostd::Time> { return gostd::Time::fromUnix(1734000000); };
    sources.cpuVendor = [] { return std::string("GenuineIntel"); };
    sources.publicDNS = [] { return false; };
    sources.platformStatus = []() -> gostd::Result<statuschecker::CheckerStatus> {
        return gostd::Unexpected(gostd::Error("no extension here"));
    };
}

}  // namespace tarvelon::agent::testsupport
