#include "common/labels/canonical_text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace tarvelon::common {

namespace {

// ICU takes lengths as int32_t; text beyond that, or ill-formed, is left as its bytes.
bool isNormalizable(std::string_view text) {
    return text.size() <= static_cast<std::size_t>(INT32_MAX) && isWellFormedUTF8(text);
}

const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? normalizer : nullptr;
}

icu::StringPiece piece(std::string_view text) {
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

// The NFC form of well-formed text; none when ICU fails.
std::optional<std::string> nfc(const icu::Normalizer2& normalizer, std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    normalizer.normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

bool isNFC(const icu::Normalizer2& normalizer, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const bool normalized = normalizer.isNormalizedUTF8(piece(text), status);
    return U_SUCCESS(status) && normalized;
}

}  // namespace

bool isWellFormedUTF8(std::string_view text) {
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        // ICU's macros index with int32_t; go piecewise through larger texts.
        const auto chunk = static_cast<int32_t>(std::min<std::size_t>(length - i, INT32_MAX));
        int32_t offset = 0;
        UChar32 c = 0;
        U8_NEXT(data + i, offset, chunk, c);
        if (c < 0) return false;
        i += static_cast<std::size_t>(offset);
    }
    return true;
}

bool isASCII(std::string_view text) {
    // Eight bytes at a time: this runs on every fixed-text mismatch on the event path.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (word & kHighBits) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII text is already in NFC, so two different ASCII texts differ. One ASCII text may still
    // equal a non-ASCII one (U+212A KELVIN SIGN is canonically "K").
    if (isASCII(a) && isASCII(b)) return false;
    // Ill-formed text must not compare equal to other ill-formed text through a shared U+FFFD.
    if (!isNormalizable(a) || !isNormalizable(b)) return false;
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (normalizer == nullptr) return false;
    // Two different texts that are both in NFC already are not equivalent.
    if (isNFC(*normalizer, a) && isNFC(*normalizer, b)) return false;
    const auto na = nfc(*normalizer, a);
    const auto nb = nfc(*normalizer, b);
    return na && nb && *na == *nb;
}

std::string canonicalForm(std::string_view text) {
    if (isASCII(text) || !isNormalizable(text)) return std::string(text);
    const icu::Normalizer2* normalizer = nfcNormalizer();
    if (normalizer == nullptr) return std::string(text);
    return nfc(*normalizer, text).value_or(std::string(text));
}

std::size_t canonicalHash(std::string_view text) {
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(canonicalForm(text));
}

}  // namespace tarvelon::common
