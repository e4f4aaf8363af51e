#include "common/zstd/zstd.h"

#include <zstd.h>

#include <new>

namespace tarvelon::common {

namespace {

// Every zstd block carries a 3-byte header and yields at most 128 KiB, so a frame of n bytes can
// never hold more than ceil(n / 3) * 128 KiB. A declared size beyond that is a forged header.
constexpr std::uint64_t kMaximumBlockContent = 128 * 1024;

std::uint64_t largestPossibleContent(std::size_t frameSize) {
    const std::uint64_t blocks = (static_cast<std::uint64_t>(frameSize) + 2) / 3;
    return blocks * kMaximumBlockContent;
}

ZStdUnderlyingError underlyingError(std::size_t result) {
    return ZStdUnderlyingError(static_cast<std::int64_t>(result), ZSTD_getErrorName(result));
}

// A buffer of `size` bytes, or ZStdOutOfMemoryError carrying the size.
std::string allocate(std::uint64_t size) {
    try {
        if (size > std::string().max_size()) throw std::bad_alloc();
        return std::string(static_cast<std::size_t>(size), '\0');
    } catch (const std::bad_alloc&) {
        throw ZStdOutOfMemoryError(static_cast<std::int64_t>(size));
    } catch (const std::length_error&) {
        throw ZStdOutOfMemoryError(static_cast<std::int64_t>(size));
    }
}

}  // namespace

ZStdInvalidCompressionLevelError::ZStdInvalidCompressionLevelError(std::int64_t level)
    : ZStdError("Invalid compression level: " + std::to_string(level) + "; min: " + std::to_string(ZSTD_minCLevel()) +
                " max: " + std::to_string(ZSTD_maxCLevel())),
      level(level) {}

ZStdOutOfMemoryError::ZStdOutOfMemoryError(std::int64_t requiredSize)
    : ZStdError("Can't allocate memory in size: " + std::to_string(requiredSize)), requiredSize(requiredSize) {}

ZStdUnderlyingError::ZStdUnderlyingError(std::int64_t code, std::string error)
    : ZStdError("ZStd responds with error code: " + std::to_string(code) + ": " + error),
      code(code),
      error(std::move(error)) {}

ZStdRecognitionError::ZStdRecognitionError() : ZStdError("Buffer is not compressed by zstd") {}

std::string ZStd::compress(std::string_view bytes, std::optional<std::int64_t> compressionLevel) {
    const std::int64_t level = compressionLevel.value_or(ZSTD_defaultCLevel());
    if (level < ZSTD_minCLevel() || level > ZSTD_maxCLevel()) throw ZStdInvalidCompressionLevelError(level);

    const std::size_t bound = ZSTD_compressBound(bytes.size());
    if (ZSTD_isError(bound)) throw underlyingError(bound);

    std::string out = allocate(bound);
    const std::size_t written =
        ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), static_cast<int>(level));
    if (ZSTD_isError(written)) throw underlyingError(written);
    out.resize(written);  // shrinks in place: no copy
    return out;
}

std::string ZStd::decompress(std::string_view frame) {
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) throw ZStdRecognitionError();
    if (declared == 0 || declared > largestPossibleContent(frame.size())) {
        throw ZStdOutOfMemoryError(static_cast<std::int64_t>(declared));
    }

    std::string out = allocate(declared);
    const std::size_t written = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(written)) throw underlyingError(written);
    out.resize(written);
    return out;
}

}  // namespace tarvelon::common
