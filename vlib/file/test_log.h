#pragma once

// The process-wide agent logger pointed at memory while the object lives, at every level, for the
// tests of the file packages (header-only; not part of the library).

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"

namespace tarvelon::vlib::testlog {

class CapturedLog {
public:
    explicit CapturedLog(log::Level level = log::Level::trace) {
        log::SetOutput(out_);
        log::SetLevel(static_cast<int>(level));
    }
    ~CapturedLog() {
        log::SetOutput(log::StandardError());
        log::SetLevel(0);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // "level: message" per line.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream text(out_->text());
        for (std::string line; std::getline(text, line);) {
            const auto entry = nlohmann::json::parse(line);
            result.push_back(entry.value("level", "") + ": " + entry.value("message", ""));
        }
        return result;
    }
    void clear() { out_ = std::make_shared<log::fakes::MemoryWriter>(), log::SetOutput(out_); }

private:
    std::shared_ptr<log::fakes::MemoryWriter> out_ = std::make_shared<log::fakes::MemoryWriter>();
};

}  // namespace tarvelon::vlib::testlog
