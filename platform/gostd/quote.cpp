#include "platform/gostd/quote.h"

#include <unicode/uchar.h>

namespace tarvelon::platform::gostd {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quoteChar, bool asciiOnly) {
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out += '\\';
        out += static_cast<char>(r);
        return;
    }
    if (asciiOnly) {
        if (r < 0x80 && isPrint(r)) {
            out += static_cast<char>(r);
            return;
        }
    } else if (isPrint(r)) {
        appendRune(out, r);
        return;
    }
    switch (r) {
        case '\a':
            out += "\\a";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\v':
            out += "\\v";
            return;
        default:
            break;
    }
    if (r < ' ' || r == 0x7F) {
        out += "\\x";
        appendHex(out, r, 2);
        return;
    }
    if (!validRune(r)) r = kRuneError;
    if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
    } else {
        out += "\\U";
        appendHex(out, r, 8);
    }
}

std::string quoteWith(std::string_view text, char quoteChar, bool asciiOnly) {
    std::string out;
    out.reserve(text.size() + 2);
    out += quoteChar;
    while (!text.empty()) {
        auto [rune, width] = decodeRune(text);
        if (width == 1 && rune == kRuneError) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
        } else {
            appendEscapedRune(out, rune, quoteChar, asciiOnly);
        }
        text.remove_prefix(width);
    }
    out += quoteChar;
    return out;
}

}  // namespace

DecodedRune decodeRune(std::string_view text) {
    if (text.empty()) return {kRuneError, 0};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t width = 0;
    char32_t rune = 0;
    char32_t minimum = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2, rune = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3, rune = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4, rune = b0 & 0x07, minimum = 0x10000;
    } else {
        return {kRuneError, 1};
    }
    if (text.size() < width) return {kRuneError, 1};
    for (std::size_t i = 1; i < width; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {kRuneError, 1};
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    if (rune < minimum || !validRune(rune)) return {kRuneError, 1};
    return {rune, width};
}

void appendRune(std::string& out, char32_t r) {
    if (!validRune(r)) r = kRuneError;
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

std::size_t runeCount(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(static_cast<unsigned char>(text[0]) < 0x80 ? 1 : decodeRune(text).width);
        ++count;
    }
    return count;
}

bool isPrint(char32_t r) {
    if (r < 0x100) {
        // Latin-1: the ASCII graphic characters and space, and 0xA1..0xFF except the soft hyphen.
        return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
    }
    if (!validRune(r)) return false;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string Quote(std::string_view text) { return quoteWith(text, '"', false); }

std::string QuoteToASCII(std::string_view text) { return quoteWith(text, '"', true); }

std::string QuoteRune(char32_t rune) {
    std::string out = "'";
    appendEscapedRune(out, validRune(rune) ? rune : kRuneError, '\'', false);
    return out + "'";
}

std::string QuoteRuneToASCII(char32_t rune) {
    std::string out = "'";
    appendEscapedRune(out, validRune(rune) ? rune : kRuneError, '\'', true);
    return out + "'";
}

bool CanBackquote(std::string_view text) {
    while (!text.empty()) {
        auto [rune, width] = decodeRune(text);
        text.remove_prefix(width);
        if (width > 1) {
            if (rune == 0xFEFF) return false;
            continue;
        }
        if (rune == kRuneError) return false;
        if ((rune < ' ' && rune != '\t') || rune == '`' || rune == 0x7F) return false;
    }
    return true;
}

}  // namespace tarvelon::platform::gostd
