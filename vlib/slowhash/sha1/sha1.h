#pragma once

// SHA-1 (FIPS 180-4) computed by portable code only: the compression function is the plain
// word-by-word form, with no processor-specific instructions, so every SHA-1 the agent reports is
// computed the same way on every machine. A streaming digest with Go's hash interface; its state
// can be saved and restored ("sha\x01", chaining words, block buffer, length; 96 bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::vlib::slowhash::sha1 {

inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kBlockSize = 64;

class Digest {
public:
    Digest() { Reset(); }

    void Reset();
    // Takes every byte; returns the count.
    std::size_t Write(std::span<const std::uint8_t> bytes);
    std::size_t Write(std::string_view bytes) {
        return Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // `prefix` with the digest of everything written so far appended; writing may go on.
    std::vector<std::uint8_t> Sum(std::vector<std::uint8_t> prefix = {}) const;
    // As `Sum`, with padding whose running time does not depend on the number of buffered bytes.
    std::vector<std::uint8_t> ConstantTimeSum(std::vector<std::uint8_t> prefix = {}) const;
    std::size_t Size() const { return kSize; }
    std::size_t BlockSize() const { return kBlockSize; }

    std::vector<std::uint8_t> MarshalBinary() const;
    // Fails with "slowhash/sha1: invalid hash state identifier" or "... invalid hash state size".
    platform::gostd::Result<void> UnmarshalBinary(std::span<const std::uint8_t> state);

private:
    std::array<std::uint32_t, 5> h_{};
    std::array<std::uint8_t, kBlockSize> x_{};
    std::size_t nx_ = 0;
    std::uint64_t len_ = 0;
};

}  // namespace tarvelon::vlib::slowhash::sha1
