#pragma once

#include <unicode/uversion.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/foundation/coding.h"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace tarvelon::common {

// A pattern that ICU could not compile. The text is ICU's error name ("U_REGEX_MISMATCHED_PAREN"),
// passed on unchanged by every caller that validates patterns.
class RegexCompileError : public std::runtime_error {
public:
    RegexCompileError(std::string errorName, int code, int line, int offset);

    const std::string& errorName() const { return errorName_; }
    // ICU's UErrorCode and the position it gave (-1 when it gave none).
    int code() const { return code_; }
    int line() const { return line_; }
    int offset() const { return offset_; }

private:
    std::string errorName_;
    int code_;
    int line_;
    int offset_;
};

// One compiled pattern of the process-wide cache. Immutable after compiling and shared by every
// thread; each thread searches with a matcher of its own (ICU's matchers are not thread-safe).
class CompiledRegex {
public:
    // ICU's match time limit, in its own time units (each on the order of a tenth to a fifth of a
    // millisecond here). Patterns come from the portal and run on the event path, so a runaway
    // pattern must not stall it; ordinary patterns finish in microseconds.
    static constexpr int kMatchTimeLimit = 20;
    static constexpr std::chrono::seconds kTimeoutLogInterval{60};

    CompiledRegex(std::string pattern, std::unique_ptr<icu::RegexPattern> compiled);
    ~CompiledRegex();
    CompiledRegex(const CompiledRegex&) = delete;
    CompiledRegex& operator=(const CompiledRegex&) = delete;

    const std::string& pattern() const { return pattern_; }
    // ASCII text that every match of the pattern contains (its leading run of plain characters),
    // or empty when the pattern has none that is certain: a search of a value without it is
    // settled without running the expression.
    const std::string& requiredText() const { return requiredText_; }
    // That text for a pattern compiled with ICU's default options. Conservative: empty for
    // patterns with a top-level alternative, inline flags or groups ("(?"), quoting ("\Q") or
    // anything it does not follow.
    static std::string requiredTextOf(std::string_view pattern);

    enum class Result { matched, notMatched, timedOut };

    // Unanchored search: matched when the pattern matches some part of the value. A search that
    // exceeds the time limit, or that the thread's `RegexTimeBudget` has no time left for, is
    // timedOut and logged at most once a minute for this pattern; one that fails inside ICU is
    // notMatched.
    Result find(std::string_view value) const;
    // True only when `find` gives matched.
    bool search(std::string_view value) const { return find(value) == Result::matched; }

    // True when a time-out at `now` may be logged, and if so records it: the first time, and again
    // once `kTimeoutLogInterval` has passed since the last logged one.
    bool claimTimeoutLog(std::chrono::steady_clock::time_point now) const;

    const icu::RegexPattern& compiled() const { return *compiled_; }

private:
    std::string pattern_;
    std::string requiredText_;
    std::unique_ptr<icu::RegexPattern> compiled_;
    mutable std::atomic<std::int64_t> lastTimeoutLog_;
};

// Bounds the time the current thread spends in regular expressions while the scope lives: one
// evaluation of a rule set (a process or a file event tested against every loaded rule) opens one,
// so a rule set full of slow patterns cannot stall the event path. Once the time is spent, every
// further regular-expression search on the thread is timedOut without running. A scope opened
// inside another one never extends it.
class RegexTimeBudget {
public:
    static constexpr std::chrono::milliseconds kRuleSetLimit{50};

    explicit RegexTimeBudget(std::chrono::steady_clock::duration limit = kRuleSetLimit);
    ~RegexTimeBudget();
    RegexTimeBudget(const RegexTimeBudget&) = delete;
    RegexTimeBudget& operator=(const RegexTimeBudget&) = delete;

    // True when the thread's innermost budget has no time left (false without a budget).
    static bool exhausted();

private:
    std::chrono::steady_clock::time_point deadline_;
    const RegexTimeBudget* outer_;
};

// The value of every text criterion of a label rule: a fixed text that a value must equal, or a
// regular expression that must match somewhere in it. A matcher holds only its kind and text;
// compiled patterns live in the process-wide cache of `regexFor`.
class StringMatcher {
public:
    enum class Kind { fixed, regex };

    static StringMatcher fixed(std::string text) { return StringMatcher(Kind::fixed, std::move(text)); }
    static StringMatcher regex(std::string pattern) { return StringMatcher(Kind::regex, std::move(pattern)); }

    // The text form of rule files: "%r{<pattern>}" is a regular expression, anything else a fixed
    // text. Never compiles.
    static StringMatcher fromText(std::string_view text);
    // As `fromText`, but a regular expression must compile (throws RegexCompileError).
    static StringMatcher fromValidatingText(std::string_view text);

    // The process-wide cache of compiled patterns, keyed by the exact pattern text and shared by
    // all threads. Compiles on a miss with ICU's default options; throws RegexCompileError and
    // caches nothing when the pattern does not compile. The reference stays valid until the
    // pattern is dropped by `retainOnlyRegexes`.
    static const CompiledRegex& regexFor(std::string_view pattern);
    static bool isRegexCached(std::string_view pattern);
    // Drops every cached pattern not in `patterns`: called with the patterns of every loaded rule
    // when rules are replaced, so that the cache does not grow with each update. Searches running
    // meanwhile finish with the pattern they hold; each thread drops its own matchers for dropped
    // patterns at its next match.
    static void retainOnlyRegexes(const std::unordered_set<std::string>& patterns);
    static std::size_t cachedRegexCount();

    StringMatcher() = default;

    Kind kind() const { return kind_; }
    bool isRegex() const { return kind_ == Kind::regex; }
    bool isFixed() const { return kind_ == Kind::fixed; }
    // The fixed text or the pattern.
    const std::string& text() const { return text_; }

    // The text form: the fixed text, or "%r{" + pattern + "}".
    std::string description() const;
    // "fixed(<text>)" or "regex(<pattern>)".
    std::string debugDescription() const;

    // A regular expression must compile (the RegexCompileError is passed on); fixed texts are
    // always valid. A valid pattern stays in the cache.
    void validate() const;

    // A fixed text matches a canonically equivalent value (no case folding, no substrings); a
    // regular expression matches when it is found anywhere in the value. A pattern that does not
    // compile matches nothing; a search that runs out of time is timedOut (see CompiledRegex::find).
    CompiledRegex::Result match(std::string_view value) const;
    bool matches(std::string_view value) const { return match(value) == CompiledRegex::Result::matched; }

    // Same kind and canonically equivalent texts.
    friend bool operator==(const StringMatcher& a, const StringMatcher& b);
    std::size_t hash() const;

private:
    StringMatcher(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_ = Kind::fixed;
    std::string text_;
};

}  // namespace tarvelon::common

// {"fixed": {"_0": text}} or {"regex": {"_0": pattern}}. Reading never compiles.
template <>
struct tarvelon::platform::foundation::Codable<tarvelon::common::StringMatcher> {
    static tarvelon::common::StringMatcher decode(const Decoder& decoder);
    static Value encode(const tarvelon::common::StringMatcher& matcher);
};

template <>
struct std::hash<tarvelon::common::StringMatcher> {
    std::size_t operator()(const tarvelon::common::StringMatcher& m) const noexcept { return m.hash(); }
};
