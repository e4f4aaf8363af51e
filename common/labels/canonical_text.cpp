#include "common/labels/canonical_text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <functional>
#include <optional>

namespace tarvelon::common {

namespace {

// Strict UTF-8 to UTF-16: none for ill-formed input, which must not compare equal to other
// ill-formed input through a shared replacement character.
std::optional<icu::UnicodeString> strictUnicode(std::string_view text) {
    icu::UnicodeString out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return std::nullopt;
        out.append(c);
    }
    return out;
}

std::optional<icu::UnicodeString> nfc(std::string_view text) {
    auto unicode = strictUnicode(text);
    if (!unicode) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString normalized = normalizer->normalize(*unicode, status);
    if (U_FAILURE(status)) return std::nullopt;
    return normalized;
}

}  // namespace

bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII text is already in NFC, so two different ASCII texts differ. One ASCII text may still
    // equal a non-ASCII one (U+212A KELVIN SIGN is canonically "K").
    if (isASCII(a) && isASCII(b)) return false;
    const auto na = nfc(a);
    if (!na) return false;
    const auto nb = nfc(b);
    return nb && *na == *nb;
}

std::string canonicalForm(std::string_view text) {
    if (isASCII(text)) return std::string(text);
    const auto normalized = nfc(text);
    if (!normalized) return std::string(text);
    std::string out;
    normalized->toUTF8String(out);
    return out;
}

std::size_t canonicalHash(std::string_view text) {
    if (isASCII(text)) return std::hash<std::string_view>{}(text);
    return std::hash<std::string>{}(canonicalForm(text));
}

}  // namespace tarvelon::common
