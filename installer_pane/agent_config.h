#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvelon::installer_pane {

// Why the answer file could not be written: the system error and a short text for the user.
struct ConfigWriteError {
    std::error_code code;
    std::string localizedFailureReason;
};

// The installer's answer file: the values the pane collected, written for the package's scripts as
// four "key: value" lines.
class AgentConfig {
public:
    AgentConfig() = default;

    // The one instance of the process, created on first use.
    static AgentConfig& sharedConfig();

    // The answer file's path as the scripts know it, and where this process reads and writes it.
    static constexpr std::string_view kConfigFileSystemPath = "/tmp/vagent.yaml";
    static std::string configFilePath();

    // True when the answer file does not exist yet, or exists and this process may write it.
    static bool validateConfigFile();

    // The four lines of the answer file, each ended by a line feed.
    std::string configFileText() const;

    // Replaces the answer file as a whole; on failure the old file (or none) stays and the error
    // is returned.
    std::optional<ConfigWriteError> writeConfigToFileWithError() const;

    std::string accountKey;
    std::string organizationKey;
    std::string tags;
};

// A value as it goes after "key: " in the answer file. Text is written as it is, except text holding
// a line break or a control character other than the tab: that is written double-quoted with
// escapes, so that it reads back as exactly that text and cannot start a line (and so a key) of its
// own.
std::string answerFileValue(std::string_view text);

}  // namespace tarvelon::installer_pane
