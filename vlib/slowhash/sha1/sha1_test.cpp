#include "vlib/slowhash/sha1/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace tarvelon::vlib::slowhash::sha1 {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

std::vector<std::uint8_t> openssl(const std::string& data) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr);
    out.resize(size);
    return out;
}

std::string message(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 7 + 3);
    return text;
}

TEST(SlowSHA1, MatchesTheStandardsVectorsAndOpenSSL) {
    Digest d;
    EXPECT_EQ(hex(d.Sum()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    d.Write("abc");
    EXPECT_EQ(hex(d.Sum()), "a9993e364706816aba3e25717850c26c9cd0d89d");
    d.Reset();
    d.Write("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(hex(d.Sum()), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(d.Size(), 20u);
    EXPECT_EQ(d.BlockSize(), 64u);
    EXPECT_EQ(d.Sum({1, 2}).size(), 22u);
    EXPECT_EQ(d.Sum({1, 2})[0], 1);

    for (const std::size_t size : {1, 55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
        Digest whole;
        whole.Write(message(size));
        EXPECT_EQ(whole.Sum(), openssl(message(size))) << size;
    }
}

TEST(SlowSHA1, ChunksAcrossBlockEdgesGiveTheSameDigest) {
    const std::string text = message(1000);
    Digest whole;
    whole.Write(text);
    for (const std::size_t chunk : {1, 63, 64, 65}) {
        Digest chunks;
        for (std::size_t at = 0; at < text.size(); at += chunk) {
            EXPECT_EQ(chunks.Write(std::string_view(text).substr(at, chunk)), std::min(chunk, text.size() - at));
        }
        EXPECT_EQ(chunks.Sum(), whole.Sum()) << chunk;
    }
    // Sum works on a copy: writing goes on afterwards.
    Digest running;
    running.Write(std::string_view(text).substr(0, 500));
    running.Sum();
    running.Write(std::string_view(text).substr(500));
    EXPECT_EQ(running.Sum(), whole.Sum());
}

TEST(SlowSHA1, ConstantTimeSumEqualsSum) {
    const std::string text = message(130);
    for (std::size_t size = 0; size <= 130; ++size) {
        Digest d;
        d.Write(std::string_view(text).substr(0, size));
        EXPECT_EQ(d.ConstantTimeSum({9}), d.Sum({9})) << size;
    }
}

TEST(SlowSHA1, StateIsMarshalledAndResumed) {
    const std::string text = message(300);
    Digest first;
    first.Write(std::string_view(text).substr(0, 100));
    const auto state = first.MarshalBinary();
    ASSERT_EQ(state.size(), 96u);
    EXPECT_EQ(std::string(state.begin(), state.begin() + 4), std::string("sha\x01", 4));
    EXPECT_EQ(state[95], 100);  // the length, big-endian, last

    Digest resumed;
    resumed.Write("something else first");
    ASSERT_TRUE(resumed.UnmarshalBinary(state));
    resumed.Write(std::string_view(text).substr(100));
    EXPECT_EQ(resumed.Sum(), openssl(text));

    auto truncated = state;
    truncated.pop_back();
    EXPECT_EQ(resumed.UnmarshalBinary(truncated).error().text(), "slowhash/sha1: invalid hash state size");
    auto other = state;
    other[3] = 3;
    EXPECT_EQ(resumed.UnmarshalBinary(other).error().text(), "slowhash/sha1: invalid hash state identifier");
    EXPECT_EQ(resumed.UnmarshalBinary(std::vector<std::uint8_t>{'s', 'h'}).error().text(),
              "slowhash/sha1: invalid hash state identifier");
}

}  // namespace
}  // namespace tarvelon::vlib::slowhash::sha1
