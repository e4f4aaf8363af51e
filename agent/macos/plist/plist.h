#pragma once

// Property-list files as the agent's inventory collectors read them: bounded reads of an open file
// and strict decoding into a dictionary, the top level's other shapes being decode failures.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/gostd/error.h"
#include "vlib/file/file.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::plist {

// The most of a property-list file that is read: a larger file is cut here and fails to decode.
inline constexpr std::int64_t kMaxPlistBytes = 8 * 1024 * 1024;

// Up to `limit` bytes of the open file, from its current offset. Failure: Go's path error
// ("read /x: is a directory").
platform::gostd::Result<std::string> readUpTo(vlib::file::OpenFile& file, std::int64_t limit);

// The bytes as a property list (XML or binary) whose top level is a dictionary. Failures are the
// decoder's text, or "plist: cannot decode <kind> into a dictionary".
platform::gostd::Result<platform::foundation::Value> decodeDictionary(std::string_view bytes);

// A decoded value in Go's default form (%v) for messages: numbers, texts and booleans as they are,
// other kinds by name.
std::string valueText(const platform::foundation::Value& value);

// A decoded value as the survey's JSON writes free-form property-list values: dictionaries as
// objects, arrays, texts, numbers, booleans, dates as RFC 3339 texts in UTC with nanoseconds and
// data as base64 texts.
vlib::json::Value toJSON(const platform::foundation::Value& value);

}  // namespace tarvelon::agent::plist
