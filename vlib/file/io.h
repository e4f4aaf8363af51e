#pragma once

// Byte streams for the file helpers: what `ReplaceStream` copies from and to.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::file {

class Reader {
public:
    virtual ~Reader() = default;
    // Reads up to `size` bytes; 0 means the end of the input.
    virtual platform::gostd::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

class Writer {
public:
    virtual ~Writer() = default;
    // Writes all bytes or fails.
    virtual platform::gostd::Result<void> Write(std::string_view bytes) = 0;
};

// An open descriptor as a stream; failures read as Go's path errors ("read /x: is a directory").
// The descriptor stays the caller's.
class DescriptorReader : public Reader {
public:
    DescriptorReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    platform::gostd::Result<std::size_t> Read(char* buffer, std::size_t size) override;

private:
    int fd_;
    std::string name_;
};

class DescriptorWriter : public Writer {
public:
    DescriptorWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    platform::gostd::Result<void> Write(std::string_view bytes) override;

private:
    int fd_;
    std::string name_;
};

}  // namespace tarvelon::vlib::file
