#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/coding.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

enum class PropertyListFormat { binary, xml };

// Reads a property list in XML or binary form (detected from the bytes). Fails with DecodingError
// (dataCorrupted) when the bytes are not a property list. Property lists have no signed integer
// type in libplist: integers are read back as signed 64-bit values, so negatives survive a round
// trip and values above INT64_MAX read as negative. Dates keep microseconds in the binary form and
// whole seconds in the XML form (which writes ISO 8601 seconds, as the platform does).
Value parsePropertyList(std::string_view bytes, PropertyListFormat* detectedFormat = nullptr);

// Writes a tree as a property list. Null has no property-list form and fails with EncodingError;
// the top level may be any value.
std::string writePropertyList(const Value& value, PropertyListFormat format = PropertyListFormat::binary);

template <class T>
T decodePropertyList(std::string_view bytes, const DecodingOptions* options = nullptr) {
    const Value tree = parsePropertyList(bytes);
    return decodeValue<T>(tree, options);
}

template <class T>
std::string encodePropertyList(const T& value, PropertyListFormat format = PropertyListFormat::binary) {
    return writePropertyList(encodeValue(value), format);
}

}  // namespace tarvelon::platform::foundation
