#include "testing/temp_root.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/foundation/file_system.h"

namespace tarvelon::testing {

namespace fnd = platform::foundation;

TempRoot::TempRoot() {
    char pattern[] = "/tmp/tvr.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    if (const char* previous = std::getenv("TARVELON_ROOT")) {
        hadPreviousRoot_ = true;
        previousRoot_ = previous;
    }
    ::setenv("TARVELON_ROOT", path_.c_str(), 1);
}

TempRoot::TempRoot(std::string existingFolder) : path_(std::move(existingFolder)), keep_(true) {
    if (path_.empty() || path_ == "/") throw std::invalid_argument("A root folder must not be empty or /");
    if (const char* previous = std::getenv("TARVELON_ROOT")) {
        hadPreviousRoot_ = true;
        previousRoot_ = previous;
    }
    ::setenv("TARVELON_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    if (hadPreviousRoot_) {
        ::setenv("TARVELON_ROOT", previousRoot_.c_str(), 1);
    } else {
        ::unsetenv("TARVELON_ROOT");
    }
    if (keep_) return;
    try {
        fnd::removeItem(path_);
    } catch (...) {
    }
}

std::string TempRoot::makeDirectory(std::string_view systemPath) const {
    const std::string real = (*this)(systemPath);
    fnd::createDirectories(real);
    return real;
}

std::string TempRoot::writeFile(std::string_view systemPath, std::string_view bytes) const {
    const std::string real = (*this)(systemPath);
    fnd::createDirectories(real.substr(0, real.rfind('/')));
    fnd::writeFile(real, bytes);
    return real;
}

LogCapture::LogCapture()
    : sink_(std::make_shared<platform::oslog::CaptureSink>()), previousLevel_(platform::oslog::minimumLevel()) {
    platform::oslog::setMinimumLevel(platform::oslog::Level::debug);
    platform::oslog::setStandardErrorEnabled(false);
    platform::oslog::addSink(sink_);
}

LogCapture::~LogCapture() {
    platform::oslog::removeSink(sink_);
    platform::oslog::setStandardErrorEnabled(true);
    platform::oslog::setMinimumLevel(previousLevel_);
}

}  // namespace tarvelon::testing
