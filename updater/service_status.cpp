#include "updater/service_status.h"

#include <future>

#include "vlib/log/log.h"

namespace tarvelon::updater {

namespace gostd = platform::gostd;

namespace service {
namespace {

std::string_view trimmed(std::string_view text) { return vlib::command::trimSpace(text); }

}  // namespace

gostd::Result<void> LaunchCTLService::UnmarshalText(std::string_view text) {
    if (text.empty()) return gostd::Unexpected(gostd::Error("empty text input"));
    struct Key {
        std::string_view prefix;
        std::string LaunchCTLService::*field;
    };
    static constexpr Key kKeys[] = {{"path =", &LaunchCTLService::Path},
                                    {"type =", &LaunchCTLService::Type},
                                    {"state =", &LaunchCTLService::State},
                                    {"program =", &LaunchCTLService::Program}};
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = trimmed(text.substr(start, end - start));
        for (const Key& key : kKeys) {
            if (line.starts_with(key.prefix)) {
                this->*key.field = std::string(trimmed(line.substr(key.prefix.size())));
                break;
            }
        }
        start = end + 1;
    }
    return {};
}

gostd::Result<LaunchCTLService> launchctlPrint(const vlib::context::Context& context, const std::string& label,
                                               vlib::command::Runner& runner) {
    if (label != kAgentServiceLabel && label != kUpdaterServiceLabel) {
        return gostd::Unexpected(gostd::Errorf("input label %s not allowed", label));
    }
    vlib::command::Command command;
    command.program = "launchctl";
    command.args = {"print", "system/" + label};
    auto output = runner.Run(context, command);
    if (!output) return gostd::Unexpected(gostd::Errorf("failed to get launchctl output: %w", output.error()));
    LaunchCTLService parsed;
    if (auto unmarshalled = parsed.UnmarshalText(*output); !unmarshalled) {
        return gostd::Unexpected(
            gostd::Errorf("failed to unmarshal launchctl command output: %w", unmarshalled.error()));
    }
    return parsed;
}

gostd::Result<std::string> Status(const vlib::context::Context& context, const std::string& label,
                                  vlib::command::Runner& runner) {
    auto printed = launchctlPrint(context, label, runner);
    if (!printed) return gostd::Unexpected(printed.error());
    return printed->State;
}

}  // namespace service

namespace health {

void getServices(const vlib::context::Context& context, const StatusFunction& status, Services& out) {
    auto lookUp = [&context, &status](const std::string& label) {
        Service entry{label, {}};
        auto state = status(context, label);
        if (state) {
            entry.State = *state;
        } else {
            vlib::log::Logger().Warn().Err(state.error()).Str("service", label).Msg("failed to get service status");
        }
        return entry;
    };
    auto agent = std::async(std::launch::async, lookUp, std::string(kAgentServiceLabel));
    auto updater = std::async(std::launch::async, lookUp, std::string(kUpdaterServiceLabel));
    out.Agent = agent.get();
    out.Updater = updater.get();
}

}  // namespace health
}  // namespace tarvelon::updater
