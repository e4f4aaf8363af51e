#pragma once

// For the daemon client's tests: the agent's log lines in memory, and the reports among them (the
// error reporter logs every report at error level with its category and component).

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"

namespace tarvelon::agent::sysex::testsupport {

class LogLines {
public:
    LogLines() {
        vlib::log::SetOutput(out_);
        vlib::log::SetLevel(static_cast<int>(vlib::log::Level::debug));
    }
    ~LogLines() {
        vlib::log::SetOutput(vlib::log::StandardError());
        vlib::log::SetLevel(static_cast<int>(vlib::log::Level::info));
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> parsed;
        for (const auto& line : out_->writes()) parsed.push_back(nlohmann::json::parse(line, nullptr, false));
        return parsed;
    }
    // The messages of the reports under "sysex error" / "sysex".
    std::vector<std::string> reports() const {
        std::vector<std::string> messages;
        for (const auto& line : lines()) {
            if (line.value("level", "") == "error" && line.value("category", "") == "sysex error" &&
                line.value("component", "") == "sysex") {
                messages.push_back(line.value("message", ""));
            }
        }
        return messages;
    }
    // "<level> <message>" of every line.
    std::vector<std::string> entries() const {
        std::vector<std::string> all;
        for (const auto& line : lines()) all.push_back(line.value("level", "") + " " + line.value("message", ""));
        return all;
    }

private:
    std::shared_ptr<vlib::log::fakes::MemoryWriter> out_ = std::make_shared<vlib::log::fakes::MemoryWriter>();
};

}  // namespace tarvelon::agent::sysex::testsupport
