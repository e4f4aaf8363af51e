#include "sysext/process/code_signing_helper.h"

#include <algorithm>

#include "sysext/support/es_text.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

namespace security = platform::security;

namespace {

// The code point of the UTF-8 sequence that starts at `text[i]` with its length, or the byte
// itself with length 1 when the sequence is not well formed.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = b0 < 0x80             ? 1
                         : (b0 & 0xE0) == 0xC0 ? 2
                         : (b0 & 0xF0) == 0xE0 ? 3
                         : (b0 & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return {b0, 1};
    char32_t cp = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length};
}

// Tab and the Unicode space separators (general category Zs); line breaks are not blanks here.
bool isBlank(char32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::string trimmedBlanks(std::string_view text) {
    // Leading: walk forward over whole code points.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, length] = decodeAt(text, begin);
        if (!isBlank(cp)) break;
        begin += length;
    }
    // Trailing: find the start of the last code point and step back while it is blank.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto [cp, length] = decodeAt(text, start);
        if (start + length != end || !isBlank(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace

bool CdHash::isZero() const {
    return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

std::string CdHash::text() const { return hexString(value); }

std::size_t CdHashHasher::operator()(const CdHash& hash) const noexcept {
    std::size_t seed = hash.value.size();
    for (const auto b : hash.value) seed = seed * 1099511628211ull ^ b;
    return seed;
}

std::string CodeSigningHelperError::description() const {
    if (kind == Kind::genericCodeSigningError) return "Generic: " + summary;
    return "Error with status: " + std::to_string(status);
}

CodeSigningHelper& CodeSigningHelper::shared() {
    static auto* const helper = new CodeSigningHelper(security::systemCodeIdentityProvider());
    return *helper;
}

CodeSigningHelper::CodeSigningHelper(const security::CodeIdentityProvider& provider) : provider_(provider) {}

std::optional<std::string> CodeSigningHelper::signingSubjectName(
    const platform::endpoint_security::es_process_t& process) {
    const auto path = process.executable.path.untilNul();
    CdHash key;
    key.value = process.cdhash;
    return subjectName(path ? std::string(*path) : std::string(), key);
}

std::optional<std::string> CodeSigningHelper::subjectName(const std::string& path, const CdHash& cdHash) {
    // Unsigned code has no code directory: nothing to key a subject by.
    if (cdHash.isZero()) return std::nullopt;
    if (const auto cached = cache_.get(cdHash)) {
        if (const auto* subject = std::get_if<std::string>(&*cached)) return *subject;
        return std::nullopt;
    }

    security::CodeIdentity code;
    const security::OSStatus status = provider_.staticCodeForPath(path, code);
    SubjectOutcome outcome;
    if (status != security::errSecSuccess) {
        outcome = CodeSigningHelperError{CodeSigningHelperError::Kind::extractionError, status, {}};
    } else if (code.signature && code.signature->cdHash &&
               !std::equal(code.signature->cdHash->begin(), code.signature->cdHash->end(), cdHash.value.begin(),
                           cdHash.value.end())) {
        // The file at the path is no longer the code that ran: tell nothing and keep nothing.
        return std::nullopt;
    } else if (code.signature && !code.signature->certificateSummaries.empty() && !code.signature->cdHash) {
        // Without the file's own hash, its signer cannot be tied to the message's hash.
        return std::nullopt;
    } else {
        outcome = code.signature && !code.signature->certificateSummaries.empty()
                      ? subjectFromSummary(code.signature->certificateSummaries.front())
                      : SubjectOutcome{CodeSigningHelperError{CodeSigningHelperError::Kind::extractionError, 0, {}}};
    }
    cache_.set(cdHash, outcome);
    if (const auto* subject = std::get_if<std::string>(&outcome)) return *subject;
    return std::nullopt;
}

SubjectOutcome CodeSigningHelper::readSubjectName(const std::string& path) const {
    security::CodeIdentity code;
    const security::OSStatus status = provider_.staticCodeForPath(path, code);
    if (status != security::errSecSuccess) {
        return CodeSigningHelperError{CodeSigningHelperError::Kind::extractionError, status, {}};
    }
    if (!code.signature || code.signature->certificateSummaries.empty()) {
        return CodeSigningHelperError{CodeSigningHelperError::Kind::extractionError, 0, {}};
    }
    return subjectFromSummary(code.signature->certificateSummaries.front());
}

SubjectOutcome CodeSigningHelper::subjectFromSummary(std::string_view summary) {
    const auto colon = summary.find(':');
    const auto paren = summary.rfind('(');
    if (colon == std::string_view::npos || paren == std::string_view::npos || paren < colon) {
        return CodeSigningHelperError{CodeSigningHelperError::Kind::genericCodeSigningError, 0, std::string(summary)};
    }
    return trimmedBlanks(summary.substr(colon + 1, paren - colon - 1));
}

}  // namespace tarvelon::sysext
