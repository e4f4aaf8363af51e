#pragma once

// SHA-256 and SHA-224 (FIPS 180-4) computed by portable code only: the plain word-by-word
// compression function, no processor-specific instructions. A streaming digest with Go's hash
// interface; its state can be saved and restored ("sha\x02" for SHA-224, "sha\x03" for SHA-256,
// chaining words, block buffer, length; 108 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::slowhash::sha256 {

inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kSize224 = 28;
inline constexpr std::size_t kBlockSize = 64;

class Digest {
public:
    // SHA-256, or SHA-224 when `is224`.
    explicit Digest(bool is224 = false) : is224_(is224) { Reset(); }

    void Reset();
    std::size_t Write(std::span<const std::uint8_t> bytes);
    std::size_t Write(std::string_view bytes) {
        return Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // `prefix` with the digest of everything written so far appended; writing may go on.
    std::vector<std::uint8_t> Sum(std::vector<std::uint8_t> prefix = {}) const;
    std::size_t Size() const { return is224_ ? kSize224 : kSize; }
    std::size_t BlockSize() const { return kBlockSize; }

    std::vector<std::uint8_t> MarshalBinary() const;
    // Accepts only a state of its own kind: "slowhash/sha256: invalid hash state identifier", then
    // "slowhash/sha256: invalid hash state size".
    platform::gostd::Result<void> UnmarshalBinary(std::span<const std::uint8_t> state);

private:
    std::array<std::uint32_t, 8> h_{};
    std::array<std::uint8_t, kBlockSize> x_{};
    std::size_t nx_ = 0;
    std::uint64_t len_ = 0;
    bool is224_;
};

inline Digest New() { return Digest(false); }
inline Digest New224() { return Digest(true); }

}  // namespace tarvelon::vlib::slowhash::sha256
