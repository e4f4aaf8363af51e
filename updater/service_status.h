#pragma once

// The launchd state of the system's two agent-side services, as the health endpoint reports it:
// `launchctl print system/<label>` is run for one of the two known labels only, and the last
// "path =", "type =", "state =" and "program =" lines of its report are taken.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/context/context.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::updater {

inline constexpr const char* kAgentServiceLabel = "com.tarvelon.TarvelonAgent";
inline constexpr const char* kUpdaterServiceLabel = "com.tarvelon.TarvelonUpdater";

namespace service {

// The lines of `launchctl print` that are read.
struct LaunchCTLService {
    std::string Path;
    std::string Type;
    std::string State;
    std::string Program;

    // Fills the fields from the report: every line is trimmed, and a later matching line (nested
    // sections included) overwrites an earlier one. Empty text: "empty text input".
    platform::gostd::Result<void> UnmarshalText(std::string_view text);
};

// Runs `launchctl print system/<label>` (launchctl found in PATH, bound to `context`) and parses
// it. Only the agent's and the updater's labels are allowed ("input label %s not allowed").
platform::gostd::Result<LaunchCTLService> launchctlPrint(const vlib::context::Context& context,
                                                         const std::string& label,
                                                         vlib::command::Runner& runner = vlib::command::systemRunner());

// The service's state as launchd reports it.
platform::gostd::Result<std::string> Status(const vlib::context::Context& context, const std::string& label,
                                            vlib::command::Runner& runner = vlib::command::systemRunner());

}  // namespace service

namespace health {

struct Service {
    std::string Name;
    std::string State;

    static constexpr auto jsonFields() { return vlib::json::fields(&Service::Name, "name", &Service::State, "state"); }
};

// The launchd state of the services. The sibling components' entries are never filled here.
struct Services {
    Service Agent;
    Service Updater;
    std::optional<Service> Oxa;
    std::optional<Service> Orvimon;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Services::Agent, "agent", &Services::Updater, "updater", &Services::Oxa,
                                  "oxa,omitempty", &Services::Orvimon, "orvimon,omitempty");
    }
};

using StatusFunction =
    std::function<platform::gostd::Result<std::string>(const vlib::context::Context&, const std::string& label)>;

// Looks both services up in parallel through `status`; a failed lookup is logged at warn level and
// leaves that entry's state empty.
void getServices(const vlib::context::Context& context, const StatusFunction& status, Services& out);

}  // namespace health
}  // namespace tarvelon::updater
