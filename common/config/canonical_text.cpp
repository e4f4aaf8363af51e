#include "common/config/canonical_text.h"

#include <cstdint>
#include <limits>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tarvelon::common {

bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

namespace {

bool isValidUTF8(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::string canonicalForm(std::string_view text) {
    // Malformed text is left as it is, so that it equals only itself.
    if (isASCII(text) || !isValidUTF8(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString normalized;
    if (U_SUCCESS(status)) normalized = nfc->normalize(source, status);
    std::string out;
    (U_SUCCESS(status) ? normalized : source).toUTF8String(out);
    return out;
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Some non-ASCII characters decompose to ASCII (U+212A KELVIN SIGN is "K"), so only two ASCII
    // texts can be told apart by their bytes alone.
    if (isASCII(a) && isASCII(b)) return false;
    return canonicalForm(a) == canonicalForm(b);
}

}  // namespace tarvelon::common
