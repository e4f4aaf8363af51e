#pragma once

// Writers for the tests of this package (header-only; not part of the library).

#include <mutex>
#include <string>
#include <vector>

#include "vlib/log/writer.h"

namespace tarvelon::vlib::log::fakes {

// Keeps every write; thread-safe.
class MemoryWriter : public WriteCloser {
public:
    gostd::Result<std::size_t> Write(std::string_view bytes) override {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes);
        return bytes.size();
    }
    gostd::Result<void> Close() override {
        std::lock_guard lock(mutex_);
        ++closed_;
        return {};
    }
    std::vector<std::string> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& w : writes_) all += w;
        return all;
    }
    int closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;  // guards writes_ and closed_
    std::vector<std::string> writes_;
    int closed_ = 0;
};

// A destination that only writes (no close operation).
class PlainWriter : public Writer {
public:
    gostd::Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
};

// A destination whose writes fail.
class FailingWriter : public Writer {
public:
    gostd::Result<std::size_t> Write(std::string_view) override {
        return gostd::Unexpected(gostd::Error("disk on fire"));
    }
};

}  // namespace tarvelon::vlib::log::fakes
