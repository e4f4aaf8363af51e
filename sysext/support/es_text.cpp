#include "sysext/support/es_text.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "common/labels/canonical_text.h"

namespace tarvelon::sysext {

std::string decodedLeniently(std::string_view bytes) {
    if (common::isWellFormedUTF8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (data[i] < 0x80) {
            out.push_back(static_cast<char>(data[i++]));
            continue;
        }
        // U8_NEXT stops after the maximal ill-formed subpart, as the platform's decoder does.
        const auto chunk = static_cast<int32_t>(std::min<std::size_t>(bytes.size() - i, INT32_MAX));
        int32_t offset = 0;
        UChar32 c = 0;
        U8_NEXT(data + i, offset, chunk, c);
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(i, static_cast<std::size_t>(offset)));
        }
        i += static_cast<std::size_t>(offset);
    }
    return out;
}

std::optional<std::string> requiredText(const platform::endpoint_security::es_string_token_t& token) {
    const auto bytes = token.untilNul();
    if (!bytes) return std::nullopt;
    return decodedLeniently(*bytes);
}

std::optional<std::string> optionalText(const platform::endpoint_security::es_string_token_t& token) {
    const auto bytes = token.untilNul();
    if (!bytes || !common::isWellFormedUTF8(*bytes)) return std::nullopt;
    return std::string(*bytes);
}

std::string lenientText(std::string_view bytes) { return decodedLeniently(bytes.substr(0, bytes.find('\0'))); }

namespace {

// One character iterator per thread: ICU's iterators are not thread-safe and costly to make.
icu::BreakIterator* characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::size_t characterCount(std::string_view text, std::size_t limit) {
    if (common::isASCII(text)) {
        // Every ASCII character is a cluster of its own except CR LF, which is one.
        if (text.find('\r') == std::string_view::npos) return std::min(text.size(), limit);
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size() && count < limit; ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++count;
        }
        return count;
    }
    icu::BreakIterator* iterator = characterIterator();
    if (iterator == nullptr || text.size() > static_cast<std::size_t>(INT64_MAX)) return std::min(text.size(), limit);
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::min(text.size(), limit);
    iterator->setText(utext, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        iterator->first();
        while (count < limit && iterator->next() != icu::BreakIterator::DONE) ++count;
    }
    // The iterator keeps its own copy of the UText; point it away from the text before it goes.
    iterator->setText(icu::UnicodeString());
    utext_close(utext);
    return U_SUCCESS(status) ? count : std::min(text.size(), limit);
}

}  // namespace tarvelon::sysext
