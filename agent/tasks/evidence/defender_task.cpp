#include "agent/tasks/evidence/defender_task.h"

#include <cmath>
#include <limits>

#include "agent/config/agent_config.h"
#include "platform/foundation/base64.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"
#include "vlib/mdatp/mdatp.h"

namespace tarvelon::agent {

namespace json = vlib::json;
using gostd::Error;
using gostd::Result;

namespace {

// What the command runner's failure says about a process that ended: its exit status (−1 for a
// signal) and the output it printed.
struct mdatpExit {
    std::int64_t code = 0;
    std::string output;
};

std::optional<std::int64_t> exitCodeOf(const std::string& text) {
    constexpr std::string_view kExit = "exit status ";
    if (text.starts_with("signal: ")) return -1;
    if (!text.starts_with(kExit) || text.size() == kExit.size()) return std::nullopt;
    std::int64_t code = 0;
    for (std::size_t i = kExit.size(); i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || code > 1'000'000) return std::nullopt;
        code = code * 10 + (text[i] - '0');
    }
    return code;
}

// The runner fails with "unable to execute <command line>: <process state>[: <output>]", the
// process state being the one cause. `commandLine`, when it is the line run, finds the output
// exactly; otherwise it follows the first mention of the state.
std::optional<mdatpExit> findExit(const Error& error, const Error* parent, const std::string& commandLine) {
    if (parent != nullptr) {
        if (auto code = exitCodeOf(error.text())) {
            mdatpExit found{*code, {}};
            const std::string& outer = parent->text();
            const std::string state = ": " + error.text();
            std::size_t end = std::string::npos;
            if (const std::string exact = "unable to execute " + commandLine + state;
                !commandLine.empty() && outer.starts_with(exact)) {
                end = exact.size();
            } else if (const auto at = outer.find(state); at != std::string::npos) {
                end = at + state.size();
            }
            if (end != std::string::npos && outer.compare(end, 2, ": ") == 0) found.output = outer.substr(end + 2);
            return found;
        }
    }
    for (const auto& cause : error.causes()) {
        if (auto found = findExit(cause, &error, commandLine)) return found;
    }
    return std::nullopt;
}

std::optional<std::string> optionValue(const json::Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty()) return std::nullopt;
        return text;
    }
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number != std::trunc(number)) return std::nullopt;
        if (std::fabs(number) < 9.2e18) return std::to_string(static_cast<std::int64_t>(number));
        return gostd::Sprintf("%.0f", number);
    }
    return std::nullopt;
}

}  // namespace

json::Value runDefenderCommandResult::toValue() const {
    json::Value value = json::Value::object();
    if (OutputString) value["output_string"] = *OutputString;
    if (OutputJson) value["output_json"] = *OutputJson;
    if (!ErrorString.empty()) value["error_string"] = ErrorString;
    value["exit_code"] = ExitCode;
    return value;
}

std::vector<std::string> parseMdatpArgs(const runDefenderCommandParams& params) {
    std::vector<std::string> args;
    std::size_t start = 0;
    while (true) {
        const auto space = params.Subcommand.find(' ', start);
        args.push_back(params.Subcommand.substr(start, space - start));
        if (space == std::string::npos) break;
        start = space + 1;
    }
    if (params.OutputFormat == "human" || params.OutputFormat == "json") {
        args.emplace_back("--output");
        args.push_back(params.OutputFormat);
    }
    for (const auto& [name, value] : params.Options) {
        if (value.is_boolean()) {
            if (value.get<bool>()) args.push_back("--" + name);
            continue;
        }
        if (auto text = optionValue(value)) {
            args.push_back("--" + name);
            args.push_back(std::move(*text));
        }
    }
    return args;
}

std::optional<json::Value> unmarshalMdatpJsonOutput(const std::string& output) {
    json::Value decoded;
    if (output.empty() || !json::Unmarshal(output, decoded)) return std::nullopt;
    if (decoded.is_null() || decoded.is_object() || decoded.is_array() || decoded.is_string()) return decoded;
    return std::nullopt;
}

runDefenderCommandResult processMdatpOutput(const Result<std::string>& output, const std::string& outputFormat) {
    return processMdatpOutputOf(output, outputFormat, {});
}

runDefenderCommandResult processMdatpOutputOf(const Result<std::string>& output, const std::string& outputFormat,
                                              const std::string& commandLine) {
    runDefenderCommandResult result;
    std::string bytes;
    if (output) {
        bytes = *output;
    } else if (auto exited = findExit(output.error(), nullptr, commandLine)) {
        result.ExitCode = exited->code;
        result.ErrorString = exited->output;
    } else {
        result.ExitCode = -1;
        result.ErrorString = output.error().text();
    }
    if (outputFormat == "json") {
        auto decoded = unmarshalMdatpJsonOutput(bytes);
        result.OutputJson = decoded ? std::move(*decoded) : json::Value(platform::foundation::base64Encode(bytes));
    } else {
        result.OutputString = bytes;
    }
    return result;
}

runDefenderCommandTask::runDefenderCommandTask(TaskT task, vlib::command::Runner* runner)
    : task_(std::move(task)), runner_(runner != nullptr ? runner : &vlib::command::systemRunner()) {}

Result<void> runDefenderCommandTask::Process(RunningConfigT&) {
    runDefenderCommandParams params;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task_.Params.bytes));
    }
    const auto args = parseMdatpArgs(params);
    const auto output = vlib::mdatp::CommandOutput(args, *runner_);
    std::string commandLine = vlib::mdatp::ClientPath();
    for (const auto& arg : args) commandLine += " " + arg;
    task_.Results = processMdatpOutputOf(output, params.OutputFormat, commandLine).toValue();
    return {};
}

void addDefenderCommandTask(TaskFactories& factories) {
    factories.platform["run_macos_defender_command"] = [](TaskT task) {
        return std::make_shared<runDefenderCommandTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
