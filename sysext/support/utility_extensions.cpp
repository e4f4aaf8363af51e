#include "sysext/support/utility_extensions.h"

#include <openssl/sha.h>

#include "common/labels/canonical_text.h"
#include "sysext/support/es_text.h"

namespace tarvelon::sysext {

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    if (!common::isWellFormedUTF8(text)) return std::string(kUnableToGetHash);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hexString(digest);
}

std::optional<std::string> joinedPath(const platform::endpoint_security::es_file_t& directory,
                                      const platform::endpoint_security::es_string_token_t& filename) {
    const auto folder = optionalText(directory.path);
    if (!folder) return std::nullopt;
    return *folder + "/" + optionalText(filename).value_or("");
}

std::vector<std::string> truncated(const std::vector<std::string>& texts, std::size_t totalLength) {
    std::vector<std::string> kept;
    std::size_t total = 0;
    for (const auto& text : texts) {
        if (total >= totalLength) break;
        // Counting stops at what is left: a text that reaches the limit is dropped whatever its size.
        const std::size_t length = characterCount(text, totalLength - total);
        if (total + length >= totalLength) break;
        total += length;
        kept.push_back(text);
    }
    return kept;
}

}  // namespace tarvelon::sysext
