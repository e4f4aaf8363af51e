#pragma once

// Go's text quoting (`%q`, strconv.Quote) and the UTF-8 decoding rules it rests on. Quoted texts
// reach the portal and the logs, so they must match what Go prints byte for byte: printable runes
// stay, control characters become \n, \t, \x00, other unprintable runes \u or \U escapes, and bytes
// that are not valid UTF-8 become \x escapes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelon::platform::gostd {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
    char32_t rune;
    std::size_t width;  // bytes consumed; an invalid byte is (kRuneError, 1)
};

// Decodes the rune at the start of `text` as Go's utf8.DecodeRuneInString does: overlong forms,
// surrogates and values above U+10FFFF are invalid. Empty input gives (kRuneError, 0).
DecodedRune decodeRune(std::string_view text);
// Appends the UTF-8 form of the rune (U+FFFD for a surrogate or a value above U+10FFFF).
void appendRune(std::string& out, char32_t rune);
// Number of runes, an invalid byte counting as one.
std::size_t runeCount(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t rune);

// strconv.Quote: "text" with Go's escapes.
std::string Quote(std::string_view text);
// strconv.QuoteToASCII (`%+q`): as `Quote`, non-ASCII runes escaped too.
std::string QuoteToASCII(std::string_view text);
// strconv.QuoteRune (`%q` of an integer): 'x'.
std::string QuoteRune(char32_t rune);
std::string QuoteRuneToASCII(char32_t rune);
// strconv.CanBackquote: the text can be written as a `raw` literal (used by `%#q`).
bool CanBackquote(std::string_view text);

}  // namespace tarvelon::platform::gostd
