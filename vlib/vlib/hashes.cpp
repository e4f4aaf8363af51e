#include "vlib/vlib/hashes.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace tarvelon::vlib::vlib {

namespace {

std::string md5(std::string_view bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(sum), size);
}

// The length of the Unicode white space (Go's unicode.IsSpace) that starts `text`, or 0.
std::size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // U+0085 and U+00A0
    if (c == 0xC2 && text.size() >= 2 && (text[1] == '\x85' || text[1] == '\xA0')) return 2;
    // U+1680
    if (text.substr(0, 3) == "\xE1\x9A\x80") return 3;
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (c == 0xE2 && text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]), b2 = static_cast<unsigned char>(text[2]);
        if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b1 == 0x81 && b2 == 0x9F) return 3;
    }
    // U+3000
    if (text.substr(0, 3) == "\xE3\x80\x80") return 3;
    return 0;
}

// The length of the white space that ends `text`, or 0.
std::size_t trailingSpace(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        if (leadingSpace(text.substr(text.size() - length)) == length) return length;
    }
    return 0;
}

}  // namespace

std::string hexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string HexMD5HashOfBytes(std::string_view bytes) { return hexText(md5(bytes)); }

std::string Base64MD5HashOfBytes(std::string_view bytes) {
    const std::string sum = md5(bytes);
    std::array<unsigned char, 32> out{};
    const int n =
        EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(sum.data()), static_cast<int>(sum.size()));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

std::string Chomp(std::string_view text) {
    while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace tarvelon::vlib::vlib
