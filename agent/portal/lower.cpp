#include "agent/portal/lower.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tarvelon::agent {

std::string toLower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 point = 0;
        U8_NEXT(bytes, offset, length, point);
        if (point < 0) point = 0xFFFD;
        point = u_tolower(point);
        char encoded[U8_MAX_LENGTH];
        int32_t written = 0;
        UBool failed = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(encoded), written, U8_MAX_LENGTH, point, failed);
        if (failed) continue;  // not reached: every code point fits in U8_MAX_LENGTH
        out.append(encoded, static_cast<std::size_t>(written));
    }
    return out;
}

}  // namespace tarvelon::agent
