#pragma once

// "run_macos_defender_command": runs one command of Microsoft Defender's command-line client (after
// its signature check, in vlib/mdatp) and returns its output and exit status. The task succeeds
// whatever the client did; the portal reads the outcome from "exit_code".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/tasks/task.h"
#include "vlib/command/command.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct runDefenderCommandParams {
    std::string Subcommand;
    std::string OutputFormat;
    std::map<std::string, vlib::json::Value> Options;

    static constexpr auto jsonFields() {
        using T = runDefenderCommandParams;
        return vlib::json::fields(&T::Subcommand, "subcommand", &T::OutputFormat, "output_format", &T::Options,
                                  "options");
    }
};

// One of "output_string" and "output_json" is present, by the output format.
struct runDefenderCommandResult {
    std::optional<std::string> OutputString;
    std::optional<vlib::json::Value> OutputJson;  // a value holding null is written as null
    std::string ErrorString;
    std::int64_t ExitCode = 0;

    vlib::json::Value toValue() const;
};

// The client's arguments: the subcommand split at every single space, "--output <format>" for
// "human" and "json", then each option by its value's type (non-empty text and whole numbers with
// their value, true alone; anything else adds nothing).
std::vector<std::string> parseMdatpArgs(const runDefenderCommandParams& params);

// The client's output as JSON: an object (null included), an array or a string; else none.
std::optional<vlib::json::Value> unmarshalMdatpJsonOutput(const std::string& output);

// The result of one run. A run that ended with an exit status reports it (−1 for a signal) and the
// output the failure carried; a run that never got one (client missing, signature check not run)
// reports −1 and the failure's text, never a silent 0.
runDefenderCommandResult processMdatpOutput(const gostd::Result<std::string>& output, const std::string& outputFormat);
// The same, knowing the command line that ran, so that output mentioning the exit status cannot
// be mistaken for the failure's own text.
runDefenderCommandResult processMdatpOutputOf(const gostd::Result<std::string>& output, const std::string& outputFormat,
                                              const std::string& commandLine);

class runDefenderCommandTask final : public TaskI {
public:
    // `runner`: where `codesign` and the client run (null: the system's runner).
    explicit runDefenderCommandTask(TaskT task, vlib::command::Runner* runner = nullptr);
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    vlib::command::Runner* runner_;
};

// Adds "run_macos_defender_command" (a platform type) to the factory maps.
void addDefenderCommandTask(TaskFactories& factories);

}  // namespace tarvelon::agent
