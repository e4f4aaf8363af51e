#pragma once

// One-shot zstd compression of whole buffers, with every failure as a typed error whose text says
// what went wrong. Payload files are single standard frames made here, so any zstd reader (the
// uploader's storage service, the zstd command-line tool) can open them.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelon::common {

// Base of the wrapper's errors; the description is the error's message.
class ZStdError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string description() const { return what(); }
};

// "Invalid compression level: <level>; min: <min> max: <max>"
class ZStdInvalidCompressionLevelError : public ZStdError {
public:
    explicit ZStdInvalidCompressionLevelError(std::int64_t level);
    std::int64_t level;
};

// "Can't allocate memory in size: <size>"
class ZStdOutOfMemoryError : public ZStdError {
public:
    explicit ZStdOutOfMemoryError(std::int64_t requiredSize);
    std::int64_t requiredSize;
};

// "ZStd responds with error code: <code>: <name>"; the code is the library's result read as a
// signed number, so library errors show as small negative numbers.
class ZStdUnderlyingError : public ZStdError {
public:
    ZStdUnderlyingError(std::int64_t code, std::string error);
    std::int64_t code;
    std::string error;
};

// "Buffer is not compressed by zstd"
class ZStdRecognitionError : public ZStdError {
public:
    ZStdRecognitionError();
};

struct ZStd {
    // One frame that records the uncompressed size, at the library's default level unless a level
    // between the library's minimum and maximum (both included) is given.
    static std::string compress(std::string_view bytes, std::optional<std::int64_t> compressionLevel = std::nullopt);

    // The content of one standard frame that declares its size (legacy and skippable frames are
    // not recognised). A declared size of 0 is refused as out of memory; one larger than the
    // frame's blocks could ever hold is refused before anything is allocated, with the library's
    // own error for a wrong size ("Src size is incorrect"), as is content that does not come out
    // at the declared size.
    static std::string decompress(std::string_view frame);
};

}  // namespace tarvelon::common
