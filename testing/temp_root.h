#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/oslog/logger.h"

namespace tarvelon::testing {

// A fresh root folder for one test: a short path under /tmp (unix socket paths are limited to
// 107 bytes), named by TARVELON_ROOT while the object lives, removed with its content afterwards.
class TempRoot {
public:
    TempRoot();
    // An existing folder (a demo's root) taken as the root the same way, and kept afterwards.
    explicit TempRoot(std::string existingFolder);
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }
    // The real path of a system path under this root: path("/Library") = <root>/Library.
    std::string operator()(std::string_view systemPath) const { return path_ + std::string(systemPath); }
    // Creates the folder (with parents) of a system path under this root and returns its real path.
    std::string makeDirectory(std::string_view systemPath) const;
    // Writes a file (creating its folder) at a system path under this root and returns its real path.
    std::string writeFile(std::string_view systemPath, std::string_view bytes) const;

private:
    std::string path_;
    std::string previousRoot_;
    bool hadPreviousRoot_ = false;
    bool keep_ = false;
};

// Captures every log entry (at every level) while the object lives, and keeps standard error quiet.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    platform::oslog::CaptureSink& sink() { return *sink_; }
    std::vector<std::string> messages(std::string_view category = {}) const { return sink_->messages(category); }
    bool contains(std::string_view message) const { return sink_->contains(message); }

private:
    std::shared_ptr<platform::oslog::CaptureSink> sink_;
    platform::oslog::Level previousLevel_;
};

}  // namespace tarvelon::testing
