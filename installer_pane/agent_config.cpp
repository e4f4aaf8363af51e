#include "installer_pane/agent_config.h"

#include <unistd.h>

#include <cstdio>

#include "platform/foundation/file_system.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::installer_pane {

namespace fnd = platform::foundation;

namespace {

// The file holds the account key: readable by its owner only.
constexpr mode_t kConfigFileMode = 0600;

// The escape for a character that must not appear raw in the file, or nothing. `text` starts at a
// character; `length` receives the bytes it covers.
std::optional<std::string> escapeFor(std::string_view text, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[0]);
    length = 1;
    switch (byte) {
        case '\0':
            return "\\0";
        case '\a':
            return "\\a";
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case 0x1b:
            return "\\e";
        default:
            break;
    }
    char buffer[8];
    if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
        return buffer;
    }
    // C1 controls (U+0080..U+009F, including the next-line break U+0085), as \xNN: some readers
    // decode the short form \N to a bare byte.
    if (byte == 0xc2 && text.size() >= 2) {
        const auto next = static_cast<unsigned char>(text[1]);
        if (next >= 0x80 && next <= 0x9f) {
            length = 2;
            std::snprintf(buffer, sizeof buffer, "\\x%02x", next);
            return buffer;
        }
    }
    // The line and paragraph separators U+2028 and U+2029, line breaks to YAML 1.1 readers.
    if (byte == 0xe2 && text.size() >= 3 && static_cast<unsigned char>(text[1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[2]);
        if (last == 0xa8 || last == 0xa9) {
            length = 3;
            return last == 0xa8 ? "\\L" : "\\P";
        }
    }
    return std::nullopt;
}

// A tab is a blank like the space: it cannot start a line, so it alone leaves a value as typed.
bool needsQuoting(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 1;
        if (text[index] != '\t' && escapeFor(text.substr(index), length)) return true;
        index += length;
    }
    return false;
}

}  // namespace

std::string answerFileValue(std::string_view text) {
    if (!needsQuoting(text)) return std::string(text);
    std::string quoted = "\"";
    for (std::size_t index = 0; index < text.size();) {
        std::size_t length = 1;
        if (auto escape = escapeFor(text.substr(index), length)) {
            quoted += *escape;
        } else if (text[index] == '"' || text[index] == '\\') {
            quoted += '\\';
            quoted += text[index];
        } else {
            quoted += text[index];
        }
        index += length;
    }
    quoted += '"';
    return quoted;
}

AgentConfig& AgentConfig::sharedConfig() {
    static AgentConfig shared;
    return shared;
}

std::string AgentConfig::configFilePath() { return fnd::rootedPath(kConfigFileSystemPath); }

bool AgentConfig::validateConfigFile() {
    const std::string path = configFilePath();
    if (!fnd::fileExists(path)) return true;
    return ::access(path.c_str(), W_OK) == 0;
}

std::string AgentConfig::configFileText() const {
    std::string text;
    text += "account_key: " + answerFileValue(accountKey) + "\n";
    text += "organization_key: " + answerFileValue(organizationKey) + "\n";
    text += "tags: " + answerFileValue(tags) + "\n";
    text += "launch_wizard: " + std::to_string(1) + "\n";
    return text;
}

std::optional<ConfigWriteError> AgentConfig::writeConfigToFileWithError() const {
    try {
        // A new file created exclusively with the owner-only mode in the same folder, synced, then
        // renamed over the old one: no reader sees half a file and no planted link is followed.
        fnd::writeFileAtomically(configFilePath(), configFileText(), kConfigFileMode);
        return std::nullopt;
    } catch (const std::system_error& error) {
        return ConfigWriteError{error.code(), error.code().message()};
    } catch (const std::exception& error) {
        return ConfigWriteError{std::make_error_code(std::errc::io_error), error.what()};
    }
}

}  // namespace tarvelon::installer_pane
