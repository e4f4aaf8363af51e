#pragma once

// The `log show` stand-in's logic: its arguments, the predicates it understands, the time window
// and the platform's JSON style of the entries it prints. Entries come from the unified-log
// stand-in's store (platform/oslog).
//
// Predicates: comparisons of `subsystem`, `category`, `process` or `sender` with a quoted text
// (`==`, `!=`, `LIKE` with the wildcards * and ?, `BEGINSWITH`, `CONTAINS`) or a set
// (`IN {"a", "b"}`), joined by `and`/`or` (also `&&`, `||`), negated by `not`/`!`, grouped by
// parentheses. Keywords ignore case.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oslog/log_store.h"

namespace tarvelon::platform::tools {

class ShowPredicate {
public:
    virtual ~ShowPredicate() = default;
    virtual bool matches(const oslog::LogStoreEntry& entry) const = 0;
};

// The predicate of a text, or none with `error` set when the text is not one.
std::unique_ptr<ShowPredicate> parseShowPredicate(std::string_view text, std::string& error);

// A time of `--start`/`--end`: "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" (optionally with fractions of
// a second), each optionally followed by a zone offset ("+0200", "-05:00", "Z"); without one, in the
// local zone. Nanoseconds since 1970, or none.
std::optional<std::int64_t> parseShowTime(std::string_view text);

struct ShowOptions {
    bool info = false;
    bool debug = false;
    std::unique_ptr<ShowPredicate> predicate;  // none: every entry
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::string style = "default";
};

// Parses the arguments after "show"; none with `error` set on a bad one.
std::optional<ShowOptions> parseShowArguments(const std::vector<std::string>& args, std::string& error);

// Whether the entry's level is shown: default, error and fault always; info and debug when asked.
bool levelShown(const ShowOptions& options, int level);

// The entries as the platform's JSON style prints them: an array of objects ("[]" when empty).
std::string formatShowJSON(const std::vector<oslog::LogStoreEntry>& entries);

}  // namespace tarvelon::platform::tools
