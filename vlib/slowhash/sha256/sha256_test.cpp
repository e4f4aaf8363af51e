#include "vlib/slowhash/sha256/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace tarvelon::vlib::slowhash::sha256 {
namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

std::vector<std::uint8_t> openssl(const std::string& data, bool is224) {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, is224 ? EVP_sha224() : EVP_sha256(), nullptr);
    out.resize(size);
    return out;
}

std::string message(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 13 + 5);
    return text;
}

TEST(SlowSHA256, MatchesTheStandardsVectorsAndOpenSSL) {
    struct Case {
        bool is224;
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {false, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {false, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {false, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {true, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {true, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    };
    for (const auto& c : cases) {
        Digest d(c.is224);
        d.Write(c.input);
        EXPECT_EQ(hex(d.Sum()), c.digest);
        EXPECT_EQ(d.Size(), c.is224 ? 28u : 32u);
        EXPECT_EQ(d.BlockSize(), 64u);
    }
    for (const bool is224 : {false, true}) {
        for (const std::size_t size : {1, 55, 56, 63, 64, 65, 119, 120, 1000, 100000}) {
            Digest d(is224);
            d.Write(message(size));
            EXPECT_EQ(d.Sum(), openssl(message(size), is224)) << size;
        }
    }
}

TEST(SlowSHA256, ChunksAcrossBlockEdgesGiveTheSameDigest) {
    const std::string text = message(1000);
    for (const bool is224 : {false, true}) {
        for (const std::size_t chunk : {1, 63, 64, 65}) {
            Digest chunks(is224);
            for (std::size_t at = 0; at < text.size(); at += chunk)
                chunks.Write(std::string_view(text).substr(at, chunk));
            chunks.Sum({});
            EXPECT_EQ(chunks.Sum(), openssl(text, is224)) << chunk;
        }
    }
}

TEST(SlowSHA256, StateIsMarshalledAndResumedOnlyByItsOwnKind) {
    const std::string text = message(300);
    for (const bool is224 : {false, true}) {
        Digest first(is224);
        first.Write(std::string_view(text).substr(0, 100));
        const auto state = first.MarshalBinary();
        ASSERT_EQ(state.size(), 108u);
        EXPECT_EQ(state[3], is224 ? 2 : 3);
        Digest resumed(is224);
        ASSERT_TRUE(resumed.UnmarshalBinary(state));
        resumed.Write(std::string_view(text).substr(100));
        EXPECT_EQ(resumed.Sum(), openssl(text, is224));
    }
    auto state = New().MarshalBinary();
    EXPECT_EQ(New224().UnmarshalBinary(state).error().text(), "slowhash/sha256: invalid hash state identifier");
    state.pop_back();
    EXPECT_EQ(New().UnmarshalBinary(state).error().text(), "slowhash/sha256: invalid hash state size");
}

}  // namespace
}  // namespace tarvelon::vlib::slowhash::sha256
