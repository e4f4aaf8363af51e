#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/coding.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

struct JSONWriteOptions {
    bool prettyPrinted = false;  // two-space indent, " : " between key and value
    bool sortedKeys = false;     // object keys in byte order instead of written order
    bool escapeSlashes = true;   // "/" as "\/", as the platform's JSON encoder writes it
};

// Parses JSON text into a tree; fails with DecodingError (dataCorrupted) on invalid JSON.
Value parseJSON(std::string_view text);

// Integers print as integers, integral doubles without a fraction, other doubles in their shortest
// round-trip form; dates as seconds since 2001; data as base64. NaN and infinity fail with
// EncodingError. Invalid UTF-8 in text is replaced by U+FFFD so the output is always valid JSON.
std::string writeJSON(const Value& value, const JSONWriteOptions& options = {});

// Appends `text` as a quoted JSON string, escaped as `writeJSON` escapes it (ill-formed UTF-8
// replaced by U+FFFD).
void appendJSONString(std::string& out, std::string_view text, bool escapeSlashes = true);

// Whether `text` goes into a JSON string exactly as it is: nothing to escape and no ill-formed
// UTF-8 to replace (a slash counts as nothing to escape when slashes are kept plain).
bool isPlainJSONText(std::string_view text, bool escapeSlashes = true);

// Appends a real number as `writeJSON` writes it; NaN and infinity fail with EncodingError and
// append nothing.
void appendJSONNumber(std::string& out, double value);

template <class T>
T decodeJSON(std::string_view text, const DecodingOptions* options = nullptr) {
    const Value tree = parseJSON(text);
    return decodeValue<T>(tree, options);
}

template <class T>
std::string encodeJSON(const T& value, const JSONWriteOptions& options = {}) {
    return writeJSON(encodeValue(value), options);
}

}  // namespace tarvelon::platform::foundation
