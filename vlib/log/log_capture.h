#pragma once

// For tests: points the process-wide logger at memory at debug level for the capture's lifetime
// and gives the lines back as "<level> <message>" (header-only; not part of the library).

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"

namespace tarvelon::vlib::log::fakes {

class LogCapture {
public:
    LogCapture() {
        SetOutput(out_);
        SetLevel(static_cast<int>(Level::debug));
    }
    ~LogCapture() {
        SetOutput(StandardError());
        SetLevel(static_cast<int>(Level::info));
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> entries() const {
        std::vector<std::string> entries;
        for (const auto& line : out_->writes()) {
            const auto tree = platform::foundation::parseJSON(line);
            const auto* level = tree.find("level");
            const auto* message = tree.find("message");
            entries.push_back((level ? level->asString() : std::string()) + " " +
                              (message ? message->asString() : std::string()));
        }
        return entries;
    }

private:
    std::shared_ptr<MemoryWriter> out_ = std::make_shared<MemoryWriter>();
};

}  // namespace tarvelon::vlib::log::fakes
