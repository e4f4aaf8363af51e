#include "common/config/canonical_text.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tarvelon::common {

bool isASCII(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string canonicalForm(std::string_view text) {
    if (isASCII(text)) return std::string(text);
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
