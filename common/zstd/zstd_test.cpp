#include "common/zstd/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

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

TEST(ZStd, ForgedHugeDeclaredSizeIsRefusedBeforeAllocating) {
    // Magic number, then a single-segment header with an 8-byte content size of 2^40 and nothing more.
    std::string frame = "\x28\xB5\x2F\xFD\xE0";
    const std::uint64_t declared = std::uint64_t{1} << 40;
    for (int i = 0; i < 8; ++i) frame += static_cast<char>((declared >> (8 * i)) & 0xFF);
    frame += std::string("\x01\x00\x00", 3);
    ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), declared);
    try {
        ZStd::decompress(frame);
        FAIL();
    } catch (const ZStdOutOfMemoryError& e) {
        EXPECT_EQ(e.requiredSize, static_cast<std::int64_t>(declared));
    }
}

}  // namespace
}  // namespace tarvelon::common
