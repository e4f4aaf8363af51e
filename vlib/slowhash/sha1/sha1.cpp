#include "vlib/slowhash/sha1/sha1.h"

#include <algorithm>
#include <cstring>

namespace tarvelon::vlib::slowhash::sha1 {

namespace {

constexpr std::string_view kMagic = "sha\x01";
constexpr std::size_t kMarshaledSize = 4 + 5 * 4 + kBlockSize + 8;
constexpr std::array<std::uint32_t, 5> kInit = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr std::uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::uint32_t load32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void store64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// FIPS 180-4 section 6.1.2, one 64-byte block at a time.
void compress(std::array<std::uint32_t, 5>& h, const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[80];
    for (; blocks > 0; --blocks, data += kBlockSize) {
        for (int t = 0; t < 16; ++t) w[t] = load32(data + 4 * t);
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        auto round = [&](int t, std::uint32_t f, std::uint32_t k) {
            const std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        };
        // The four stages of 20 rounds, each with its own function and constant.
        for (int t = 0; t < 20; ++t) round(t, (b & c) | (~b & d), kK[0]);
        for (int t = 20; t < 40; ++t) round(t, b ^ c ^ d, kK[1]);
        for (int t = 40; t < 60; ++t) round(t, (b & c) | (b & d) | (c & d), kK[2]);
        for (int t = 60; t < 80; ++t) round(t, b ^ c ^ d, kK[3]);
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

}  // namespace

void Digest::Reset() {
    h_ = kInit;
    x_.fill(0);
    nx_ = 0;
    len_ = 0;
}

std::size_t Digest::Write(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    len_ += n;
    if (nx_ > 0) {
        const std::size_t take = std::min(kBlockSize - nx_, bytes.size());
        std::memcpy(x_.data() + nx_, bytes.data(), take);
        nx_ += take;
        bytes = bytes.subspan(take);
        if (nx_ == kBlockSize) {
            compress(h_, x_.data(), 1);
            nx_ = 0;
        }
    }
    if (bytes.size() >= kBlockSize) {
        const std::size_t whole = bytes.size() / kBlockSize;
        compress(h_, bytes.data(), whole);
        bytes = bytes.subspan(whole * kBlockSize);
    }
    if (!bytes.empty()) {
        std::memcpy(x_.data(), bytes.data(), bytes.size());
        nx_ = bytes.size();
    }
    return n;
}

std::vector<std::uint8_t> Digest::Sum(std::vector<std::uint8_t> prefix) const {
    Digest d = *this;
    // 0x80, zeros up to 56 mod 64, the length in bits.
    std::uint8_t padding[kBlockSize + 8] = {0x80};
    const std::uint64_t bits = d.len_ << 3;
    const std::size_t zeros = d.len_ % 64 < 56 ? 56 - d.len_ % 64 : 64 + 56 - d.len_ % 64;
    d.Write(std::span(padding, zeros));
    store64(padding, bits);
    d.Write(std::span(padding, 8));
    std::uint8_t out[kSize];
    for (int i = 0; i < 5; ++i) store32(out + 4 * i, d.h_[i]);
    prefix.insert(prefix.end(), out, out + kSize);
    return prefix;
}

std::vector<std::uint8_t> Digest::ConstantTimeSum(std::vector<std::uint8_t> prefix) const {
    Digest d = *this;
    std::uint8_t length[8];
    store64(length, d.len_ << 3);
    const auto nx = static_cast<std::uint8_t>(d.nx_);
    // 0xFF when the padding and length fit in the buffered block, 0x00 when a second block is needed.
    const auto mask1b = static_cast<std::uint8_t>(static_cast<std::int8_t>(static_cast<std::uint8_t>(nx - 56)) >> 7);
    std::uint8_t separator = 0x80;  // cleared once it has been placed
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        // 0x00 from the end of the buffered bytes on.
        const auto mask = static_cast<std::uint8_t>(
            static_cast<std::int8_t>(static_cast<std::uint8_t>(static_cast<std::uint8_t>(i) - nx)) >> 7);
        d.x_[i] = static_cast<std::uint8_t>((~mask & separator) | (mask & d.x_[i]));
        separator &= mask;
        if (i >= 56) d.x_[i] |= static_cast<std::uint8_t>(mask1b & length[i - 56]);
    }
    compress(d.h_, d.x_.data(), 1);
    std::uint8_t digest[kSize];
    for (int i = 0; i < 5; ++i) {
        std::uint8_t word[4];
        store32(word, d.h_[i]);
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(mask1b & word[k]);
    }
    for (std::size_t i = 0; i < kBlockSize; ++i) {
        if (i < 56) {
            d.x_[i] = separator;
            separator = 0;
        } else {
            d.x_[i] = length[i - 56];
        }
    }
    compress(d.h_, d.x_.data(), 1);
    for (int i = 0; i < 5; ++i) {
        std::uint8_t word[4];
        store32(word, d.h_[i]);
        for (int k = 0; k < 4; ++k) digest[4 * i + k] |= static_cast<std::uint8_t>(~mask1b & word[k]);
    }
    prefix.insert(prefix.end(), digest, digest + kSize);
    return prefix;
}

std::vector<std::uint8_t> Digest::MarshalBinary() const {
    std::vector<std::uint8_t> out(kMarshaledSize, 0);
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    for (int i = 0; i < 5; ++i) store32(out.data() + 4 + 4 * i, h_[i]);
    std::memcpy(out.data() + 24, x_.data(), nx_);
    store64(out.data() + 24 + kBlockSize, len_);
    return out;
}

platform::gostd::Result<void> Digest::UnmarshalBinary(std::span<const std::uint8_t> state) {
    if (state.size() < kMagic.size() || std::memcmp(state.data(), kMagic.data(), kMagic.size()) != 0) {
        return platform::gostd::Unexpected(platform::gostd::Error("slowhash/sha1: invalid hash state identifier"));
    }
    if (state.size() != kMarshaledSize) {
        return platform::gostd::Unexpected(platform::gostd::Error("slowhash/sha1: invalid hash state size"));
    }
    const std::uint8_t* p = state.data() + 4;
    for (int i = 0; i < 5; ++i) h_[i] = load32(p + 4 * i);
    std::memcpy(x_.data(), p + 20, kBlockSize);
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[20 + kBlockSize + i];
    len_ = length;
    nx_ = static_cast<std::size_t>(len_ % kBlockSize);
    return {};
}

}  // namespace tarvelon::vlib::slowhash::sha1
