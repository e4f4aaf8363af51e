#pragma once

// How the JSON writers of this folder write a string: quoted, with runs of bytes that need no
// escaping copied at once. The scan looks for the next byte that does (eight bytes at a time while
// none does). Used by `appendJSONString` and `JSONStreamWriter` alike, so both write the same bytes.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/foundation/utf8.h"

namespace tarvelon::platform::foundation::json_escape {

// How each ASCII byte is written inside a string: as it is, escaped, or (the slash) escaped only
// when the document asks for it.
enum class ASCIIClass : std::uint8_t { plain, escaped, slash };

inline constexpr std::array<ASCIIClass, 128> kASCIIClasses = [] {
    std::array<ASCIIClass, 128> classes{};
    for (std::size_t c = 0; c < 0x20; ++c) classes[c] = ASCIIClass::escaped;
    classes['"'] = ASCIIClass::escaped;
    classes['\\'] = ASCIIClass::escaped;
    classes['/'] = ASCIIClass::slash;
    return classes;
}();

inline bool isPlainASCII(unsigned char c, bool escapeSlashes) {
    const ASCIIClass kind = kASCIIClasses[c];
    return kind == ASCIIClass::plain || (kind == ASCIIClass::slash && !escapeSlashes);
}

// A mark (the high bit) on each of the eight bytes of `word` that may need more than copying: at
// or above 0x80, below 0x20, a quote, a backslash, or (when slashes are escaped) a slash. The
// lowest mark is always exact (a borrow can only mark bytes above a marked one), so the first byte
// to look at is found at once.
[[gnu::always_inline]] inline std::uint64_t specialBytes(std::uint64_t word, bool escapeSlashes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::uint64_t special = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                            zeroBytes(word ^ (kOnes * '"')) | zeroBytes(word ^ (kOnes * '\\'));
    if (escapeSlashes) special |= zeroBytes(word ^ (kOnes * '/'));
    return special;
}

// The escaped form of an ASCII byte that has one, at `out` (at most six bytes); its length.
inline std::size_t writeEscaped(char* out, unsigned char c) {
    char second = 0;
    switch (c) {
        case '"':
        case '\\':
        case '/':
            second = static_cast<char>(c);
            break;
        case '\b':
            second = 'b';
            break;
        case '\f':
            second = 'f';
            break;
        case '\n':
            second = 'n';
            break;
        case '\r':
            second = 'r';
            break;
        case '\t':
            second = 't';
            break;
        default: {
            static constexpr char kDigits[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
            std::memcpy(out, escape, sizeof escape);
            return sizeof escape;
        }
    }
    out[0] = '\\';
    out[1] = second;
    return 2;
}

// Whether the text goes into a string exactly as it is (nothing to escape, no ill-formed UTF-8).
inline bool isPlain(std::string_view text, bool escapeSlashes) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    if (size < 16) {
        // Keys and short values: byte by byte is cheaper than assembling a word.
        for (; i < size; ++i) {
            const auto c = static_cast<unsigned char>(data[i]);
            if (c >= 0x80) break;
            if (!isPlainASCII(c, escapeSlashes)) return false;
        }
    } else {
        for (; size - i >= 8; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            const std::uint64_t special = specialBytes(word, escapeSlashes);
            if (special != 0) {
                i += static_cast<std::size_t>(std::countr_zero(special)) / 8;
                break;
            }
        }
    }
    while (i < size) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) return false;
            i += length;
            continue;
        }
        if (!isPlainASCII(c, escapeSlashes)) return false;
        ++i;
    }
    return true;
}

// Writes `text` quoted and escaped into `sink`, which offers `put(bytes, size)` and, for short
// pieces, `reserve(size)` (room for at least `size` bytes) followed by `commit(written)`.
template <class Sink>
void writeString(Sink& sink, std::string_view text, bool escapeSlashes) {
    static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");
    *sink.reserve(1) = '"';
    sink.commit(1);
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t run = 0;  // the first byte not yet written
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            const std::uint64_t special = specialBytes(word, escapeSlashes);
            if (special == 0) {
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(special)) / 8;
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            if (isPlainASCII(c, escapeSlashes)) {
                ++i;
                continue;
            }
            sink.put(data + run, i - run);
            sink.commit(writeEscaped(sink.reserve(6), c));
            run = ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, i);
        if (length != 0) {
            i += length;
            continue;
        }
        sink.put(data + run, i - run);
        sink.put("\xEF\xBF\xBD", 3);
        run = ++i;
    }
    sink.put(data + run, size - run);
    *sink.reserve(1) = '"';
    sink.commit(1);
}

}  // namespace tarvelon::platform::foundation::json_escape
