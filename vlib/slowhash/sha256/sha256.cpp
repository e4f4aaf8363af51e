#include "vlib/slowhash/sha256/sha256.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarvelon::vlib::slowhash::sha256 {

namespace {

constexpr std::string_view kMagic224 = "sha\x02";
constexpr std::string_view kMagic256 = "sha\x03";
constexpr std::size_t kMarshaledSize = 4 + 8 * 4 + kBlockSize + 8;

constexpr std::array<std::uint32_t, 8> kInit256 = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::uint32_t, 8> kInit224 = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939,
                                                   0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};

// FIPS 180-4 section 4.2.2.
constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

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

// FIPS 180-4 section 6.2.2, one 64-byte block at a time.
void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[64];
    for (; blocks > 0; --blocks, data += kBlockSize) {
        for (int t = 0; t < 16; ++t) w[t] = load32(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

}  // namespace

void Digest::Reset() {
    h_ = is224_ ? kInit224 : kInit256;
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
    std::uint8_t padding[kBlockSize + 8] = {0x80};
    const std::uint64_t bits = d.len_ << 3;
    const std::size_t zeros = d.len_ % 64 < 56 ? 56 - d.len_ % 64 : 64 + 56 - d.len_ % 64;
    d.Write(std::span(padding, zeros));
    store64(padding, bits);
    d.Write(std::span(padding, 8));
    std::uint8_t out[kSize];
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, d.h_[i]);
    prefix.insert(prefix.end(), out, out + Size());
    return prefix;
}

std::vector<std::uint8_t> Digest::MarshalBinary() const {
    std::vector<std::uint8_t> out(kMarshaledSize, 0);
    const std::string_view magic = is224_ ? kMagic224 : kMagic256;
    std::memcpy(out.data(), magic.data(), magic.size());
    for (int i = 0; i < 8; ++i) store32(out.data() + 4 + 4 * i, h_[i]);
    std::memcpy(out.data() + 36, x_.data(), nx_);
    store64(out.data() + 36 + kBlockSize, len_);
    return out;
}

platform::gostd::Result<void> Digest::UnmarshalBinary(std::span<const std::uint8_t> state) {
    const std::string_view magic = is224_ ? kMagic224 : kMagic256;
    if (state.size() < magic.size() || std::memcmp(state.data(), magic.data(), magic.size()) != 0) {
        return platform::gostd::Unexpected(platform::gostd::Error("slowhash/sha256: invalid hash state identifier"));
    }
    if (state.size() != kMarshaledSize) {
        return platform::gostd::Unexpected(platform::gostd::Error("slowhash/sha256: invalid hash state size"));
    }
    const std::uint8_t* p = state.data() + 4;
    for (int i = 0; i < 8; ++i) h_[i] = load32(p + 4 * i);
    std::memcpy(x_.data(), p + 32, kBlockSize);
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[32 + kBlockSize + i];
    len_ = length;
    nx_ = static_cast<std::size_t>(len_ % kBlockSize);
    return {};
}

}  // namespace tarvelon::vlib::slowhash::sha256
