#include "common/zstd/zstd.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame headers
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>
#include <new>

namespace tarvelon::common {

namespace {

// The most content the blocks of one standard frame can yield, read from their headers: a raw
// block yields its own bytes, an RLE block its stated length (one byte repeated), a compressed
// block at most the frame's largest block size. A declared size beyond this is a forged header,
// refused before anything is allocated. The frame's structure has been checked by the library.
std::uint64_t contentBound(std::string_view frame, const ZSTD_frameHeader& header, std::size_t frameSize) {
    constexpr std::size_t kBlockHeaderSize = 3;
    std::uint64_t bound = 0;
    std::size_t position = header.headerSize;
    while (position + kBlockHeaderSize <= frameSize) {
        const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + position;
        const std::uint32_t block = p[0] | (p[1] << 8) | (static_cast<std::uint32_t>(p[2]) << 16);
        const bool last = (block & 1) != 0;
        const std::uint32_t type = (block >> 1) & 3;
        const std::uint32_t size = block >> 3;
        position += kBlockHeaderSize;
        switch (type) {
            case 0:  // raw
                bound += size;
                position += size;
                break;
            case 1:  // RLE
                bound += size;
                position += 1;
                break;
            default:  // compressed
                bound += header.blockSizeMax;
                position += size;
                break;
        }
        if (last) break;
    }
    return bound;
}

// The error the library itself reports for a size that does not match the frame.
constexpr std::size_t kSourceSizeWrong = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);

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

    // The frame goes to a buffer that is neither zeroed nor touched beyond what the frame takes
    // (the bound is far larger than the frame of an event batch), then its bytes are copied out.
    std::unique_ptr<char[]> buffer;
    try {
        buffer.reset(new char[bound]);
    } catch (const std::bad_alloc&) {
        throw ZStdOutOfMemoryError(static_cast<std::int64_t>(bound));
    }
    // One context per thread, reused: a fresh one allocates and clears its tables for every frame.
    // The frame is the same as a fresh context gives.
    thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!context) throw ZStdOutOfMemoryError(static_cast<std::int64_t>(bound));
    const std::size_t written =
        ZSTD_compressCCtx(context.get(), buffer.get(), bound, bytes.data(), bytes.size(), static_cast<int>(level));
    if (ZSTD_isError(written)) throw underlyingError(written);
    return std::string(buffer.get(), written);
}

std::string ZStd::decompress(std::string_view frame) {
    // Only the standard format: legacy frames and skippable frames are not what this writes.
    ZSTD_frameHeader header{};
    if (frame.size() < 4 || ZSTD_getFrameHeader_advanced(&header, frame.data(), frame.size(), ZSTD_f_zstd1) != 0 ||
        header.frameType != ZSTD_frame) {
        throw ZStdRecognitionError();
    }
    const unsigned long long declared = header.frameContentSize;
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) throw ZStdRecognitionError();
    if (declared == 0) throw ZStdOutOfMemoryError(0);

    // The library walks the blocks and fails on a frame cut short; the walk gives the frame's
    // length, and the block headers bound what it can hold.
    const std::size_t frameSize = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(frameSize)) throw underlyingError(frameSize);
    if (declared > contentBound(frame, header, frameSize)) throw underlyingError(kSourceSizeWrong);

    std::string out = allocate(declared);
    const std::size_t written = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    // The buffer holds exactly the declared size: content that overflows it does not match the
    // declared size either.
    if (ZSTD_isError(written) && ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall) {
        throw underlyingError(kSourceSizeWrong);
    }
    if (ZSTD_isError(written)) throw underlyingError(written);
    if (written != declared) throw underlyingError(kSourceSizeWrong);
    return out;
}

}  // namespace tarvelon::common
