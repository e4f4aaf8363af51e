#include "common/zstd/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "testing/matchers.h"

namespace tarvelon::common {
namespace {

std::string sampleText(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "{\"pid\":" + std::to_string(i * 7919 % 65536) + ",\"path\":\"/usr/bin/tool" + std::to_string(i % 13) +
                "\"},";
    }
    text.resize(size);
    return text;
}

std::string libraryCompress(std::string_view input, int level) {
    std::string out(ZSTD_compressBound(input.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

TEST(ZStd, DefaultLevelIsTheLibrarysOneCallFrameAndRoundTrips) {
    const std::string input = sampleText(200000);
    const std::string frame = ZStd::compress(input);
    EXPECT_EQ(frame, libraryCompress(input, 3));
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), input.size());
    EXPECT_EQ(ZStd::decompress(frame), input);
}

// The thread's context is reused from frame to frame: every frame must still be the one a fresh
// context makes, whatever came before it.
TEST(ZStd, EveryFrameInASequenceIsTheLibrarysOneCallFrame) {
    for (const std::size_t size : {1000000, 10, 0, 200000, 131073, 5}) {
        for (const int level : {3, 1, 9, 3, -5}) {
            const std::string input = sampleText(size);
            EXPECT_EQ(ZStd::compress(input, level), libraryCompress(input, level)) << size << " " << level;
        }
    }
}

TEST(ZStd, CompressionLevels) {
    const std::string input = sampleText(5000);
    for (std::int64_t level : {22, -131072, 0, 1}) {
        EXPECT_EQ(ZStd::decompress(ZStd::compress(input, level)), input) << level;
    }
    for (std::int64_t level : {23, -131073, 30}) {
        try {
            ZStd::compress(input, level);
            ADD_FAILURE() << level;
        } catch (const ZStdInvalidCompressionLevelError& e) {
            EXPECT_EQ(e.level, level);
            EXPECT_EQ(e.description(),
                      "Invalid compression level: " + std::to_string(level) + "; min: -131072 max: 22");
        }
    }
}

TEST(ZStd, EmptyInputMakesAFrameThatDecompressRefuses) {
    const std::string frame = ZStd::compress("");
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0u);
    try {
        ZStd::decompress(frame);
        FAIL();
    } catch (const ZStdOutOfMemoryError& e) {
        EXPECT_EQ(e.requiredSize, 0);
        EXPECT_STREQ(e.what(), "Can't allocate memory in size: 0");
    }
}

TEST(ZStd, DecompressRejectsWhatIsNotADeclaredSizeFrame) {
    // A frame written by the streaming compressor without its content size.
    const std::string input = sampleText(1000);
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    std::string unsized(ZSTD_compressBound(input.size()), '\0');
    const std::size_t n = ZSTD_compress2(context, unsized.data(), unsized.size(), input.data(), input.size());
    ZSTD_freeCCtx(context);
    ASSERT_FALSE(ZSTD_isError(n));
    unsized.resize(n);

    for (const std::string& bytes : {std::string("plain text, not zstd"), std::string(), unsized}) {
        SCOPED_TRACE(bytes.size());
        EXPECT_THAT([&] { ZStd::decompress(bytes); },
                    ::testing::ThrowsMessage<ZStdRecognitionError>("Buffer is not compressed by zstd"));
    }
}

TEST(ZStd, TruncatedFrameFailsWithTheLibrarysError) {
    const std::string frame = ZStd::compress(sampleText(1000));
    const std::string cut = frame.substr(0, 12);
    try {
        ZStd::decompress(cut);
        FAIL();
    } catch (const ZStdUnderlyingError& e) {
        EXPECT_LT(e.code, 0);
        EXPECT_EQ(e.error, ZSTD_getErrorName(static_cast<std::size_t>(e.code)));
        EXPECT_EQ(e.description(), "ZStd responds with error code: " + std::to_string(e.code) + ": " + e.error);
    }
}

void expectWrongSize(const std::string& frame) {
    try {
        ZStd::decompress(frame);
        ADD_FAILURE() << "decompressed";
    } catch (const ZStdUnderlyingError& e) {
        EXPECT_EQ(e.code, -static_cast<std::int64_t>(ZSTD_error_srcSize_wrong));
        EXPECT_EQ(e.error, "Src size is incorrect");
    }
}

// A frame header (magic number, single segment, 8-byte content size) followed by `blocks`.
std::string forgedFrame(std::uint64_t declared, const std::string& blocks) {
    std::string frame = "\x28\xB5\x2F\xFD\xE0";
    for (int i = 0; i < 8; ++i) frame += static_cast<char>((declared >> (8 * i)) & 0xFF);
    return frame + blocks;
}

TEST(ZStd, ForgedDeclaredSizesAreRefusedBeforeAllocatingWithTheLibrarysError) {
    const std::uint64_t huge = std::uint64_t{1} << 40;
    // One empty raw block.
    expectWrongSize(forgedFrame(huge, std::string("\x01\x00\x00", 3)));
    // Two RLE blocks of 128 KiB and 1 byte: 131073 bytes at most, one more declared.
    const std::string rle = std::string("\x02\x00\x10", 3) + "a" + std::string("\x0B\x00\x00", 3) + "b";
    expectWrongSize(forgedFrame(131074, rle));
    // The same blocks at exactly their size decompress.
    EXPECT_EQ(ZStd::decompress(forgedFrame(131073, rle)), std::string(131072, 'a') + "b");
    // A raw block of 3 bytes declaring 4, and declaring 2.
    expectWrongSize(forgedFrame(4, std::string("\x19\x00\x00", 3) + "xyz"));
    expectWrongSize(forgedFrame(2, std::string("\x19\x00\x00", 3) + "xyz"));
}

TEST(ZStd, ContentThatDoesNotMatchTheDeclaredSizeFails) {
    // A real compressed frame whose header claims one byte more than its blocks yield.
    const std::string input = sampleText(4000);
    std::string frame = ZStd::compress(input);
    ZSTD_frameHeader header{};
    ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
    ASSERT_EQ(header.frameContentSize, input.size());
    // The default frame stores its size in 2 bytes (minus 256) right after the header byte.
    ASSERT_EQ(static_cast<unsigned char>(frame[4]) >> 6, 1);
    const std::size_t sizeAt = header.headerSize - 2;
    const unsigned stored = static_cast<unsigned char>(frame[sizeAt]) | static_cast<unsigned char>(frame[sizeAt + 1])
                                                                            << 8;
    ASSERT_EQ(stored + 256, input.size());
    frame[sizeAt] = static_cast<char>((stored + 1) & 0xFF);
    frame[sizeAt + 1] = static_cast<char>((stored + 1) >> 8);
    EXPECT_THROW(ZStd::decompress(frame), ZStdUnderlyingError);
}

TEST(ZStd, LegacyAndSkippableFramesAreNotRecognised) {
    // A version 0.7 frame declaring 16 bytes whose only block is its end: the legacy decoder
    // yields nothing for it.
    const std::string legacy("\x27\xB5\x2F\xFD\x20\x10\xC0\x00\x00", 9);
    ASSERT_EQ(ZSTD_getFrameContentSize(legacy.data(), legacy.size()), 16u);
    // A skippable frame of 4 bytes.
    const std::string skippable = std::string("\x50\x2A\x4D\x18\x04\x00\x00\x00", 8) + "abcd";
    for (const std::string& bytes : {legacy, skippable}) {
        try {
            ZStd::decompress(bytes);
            ADD_FAILURE() << "decompressed";
        } catch (const ZStdRecognitionError& e) {
            EXPECT_STREQ(e.what(), "Buffer is not compressed by zstd");
        }
    }
}

}  // namespace
}  // namespace tarvelon::common
