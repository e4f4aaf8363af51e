#include "sysext/support/utility_extensions.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "common/labels/canonical_text.h"
#include "sysext/support/es_text.h"

namespace tarvelon::sysext {

char* writeHex(std::span<const std::uint8_t> bytes, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const std::uint8_t byte : bytes) {
        *out++ = kDigits[byte >> 4];
        *out++ = kDigits[byte & 0x0f];
    }
    return out;
}

std::string hexString(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    writeHex(bytes, out.data());
    return out;
}

namespace {

// The algorithm is fetched once and each thread keeps a context: the one-shot call fetches the
// algorithm from the provider tables every time, which costs more than hashing a command line.
struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

const EVP_MD* sha256Algorithm() {
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

SHA256Digest sha256(std::string_view bytes) {
    thread_local const DigestContext digest;
    SHA256Digest out{};
    unsigned int length = 0;
    if (sha256Algorithm() == nullptr || digest.context == nullptr ||
        EVP_DigestInit_ex2(digest.context, sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(digest.context, out.data(), &length) != 1 || length != out.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return out;
}

std::string sha256Hex(std::string_view text) {
    if (!common::isWellFormedUTF8(text)) return std::string(kUnableToGetHash);
    return hexString(sha256(text));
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
