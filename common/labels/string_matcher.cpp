#include "common/labels/string_matcher.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/labels/canonical_text.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace {

constexpr std::int64_t kNeverLogged = INT64_MIN;

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// Never destroyed: threads that are still matching while the process ends must not find the cache
// gone. Entries are shared with the threads' matchers, so dropping one from the cache never pulls
// a pattern from under a running search.
struct RegexCache {
    std::shared_mutex mutex;  // guards `entries` (shared for look-ups); patterns compile outside it
    TextMap<std::shared_ptr<const CompiledRegex>> entries;
    // Raised whenever entries are dropped: threads then drop their matchers of dropped patterns.
    std::atomic<std::uint64_t> generation{0};
};

RegexCache& regexCache() {
    static RegexCache* cache = new RegexCache;
    return *cache;
}

std::unique_ptr<CompiledRegex> compile(std::string_view pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        if (U_SUCCESS(status)) status = U_MEMORY_ALLOCATION_ERROR;
        throw RegexCompileError(u_errorName(status), status, parseError.line, parseError.offset);
    }
    return std::make_unique<CompiledRegex>(std::string(pattern), std::move(compiled));
}

std::shared_ptr<const CompiledRegex> sharedRegexFor(std::string_view pattern) {
    RegexCache& cache = regexCache();
    {
        std::shared_lock lock(cache.mutex);
        if (auto it = cache.entries.find(pattern); it != cache.entries.end()) return it->second;
    }
    // Compiling can take a while; other threads keep looking up meanwhile. Two threads that miss
    // together both compile, and the first insertion wins.
    std::shared_ptr<const CompiledRegex> compiled = compile(pattern);
    std::unique_lock lock(cache.mutex);
    auto [it, inserted] = cache.entries.try_emplace(std::string(pattern), std::move(compiled));
    return it->second;
}

// Each thread searches with matchers of its own, one per pattern, made on the thread's first
// search with that pattern. The input buffer is declared first so that the matchers, which refer
// to it, go first when the thread ends; each matcher holds its pattern, which it refers to.
struct ThreadMatcher {
    std::shared_ptr<const CompiledRegex> regex;
    std::unique_ptr<icu::RegexMatcher> matcher;
};

// The outcomes of a thread's recent searches, by pattern and value: label rules test the same
// values again and again (a process's path at its fork, its exec and its children's forks), and a
// search's outcome is fixed by the two texts. Searches that ran out of time are not kept. Values
// longer than kMaxValue are not kept either: they would cost more to copy and compare than most
// searches of them.
class RecentResults {
public:
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kMaxValue = 256;

    // The slot of a pattern and value: where `find` looks and `remember` writes.
    static std::size_t indexOf(const std::string& pattern, std::string_view value) {
        // The pattern's own text is compared on a hit; its address only spreads the slots.
        const std::size_t hash = std::hash<std::string_view>{}(value) ^
                                 (reinterpret_cast<std::uintptr_t>(pattern.data()) * 0x9E3779B97F4A7C15ull);
        return (hash ^ (hash >> 29)) % kSlots;
    }
    const bool* find(std::size_t index, const std::string& pattern, std::string_view value) const {
        const Slot& slot = slots_[index];
        if (!slot.used || slot.value != value || slot.pattern != pattern) return nullptr;
        return &slot.matched;
    }
    void remember(std::size_t index, const std::string& pattern, std::string_view value, bool matched) {
        if (value.size() > kMaxValue) return;
        Slot& slot = slots_[index];
        slot.pattern.assign(pattern);
        slot.value.assign(value);
        slot.matched = matched;
        slot.used = true;
    }

private:
    struct Slot {
        std::string pattern;
        std::string value;
        bool matched = false;
        bool used = false;
    };
    std::array<Slot, kSlots> slots_;
};

struct ThreadState {
    RecentResults recent;
    // The last value converted for searching, and its UTF-8 source: a criterion tests one value
    // against several patterns in a row.
    icu::UnicodeString input;
    std::string inputSource;
    bool hasInput = false;
    TextMap<ThreadMatcher> matchers;
    std::uint64_t generation = 0;
    const RegexTimeBudget* budget = nullptr;
    std::chrono::steady_clock::time_point deadline{};
};

ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// The thread's matchers, without those of patterns the cache has dropped since the last look.
TextMap<ThreadMatcher>& threadMatchers() {
    ThreadState& state = threadState();
    const std::uint64_t generation = regexCache().generation.load(std::memory_order_acquire);
    if (state.generation != generation) {
        state.generation = generation;
        for (auto it = state.matchers.begin(); it != state.matchers.end();) {
            it = StringMatcher::isRegexCached(it->first) ? std::next(it) : state.matchers.erase(it);
        }
    }
    return state.matchers;
}

// The thread's matcher for a compiled pattern, or null when ICU cannot make one.
ThreadMatcher* threadMatcher(std::shared_ptr<const CompiledRegex> regex) {
    auto& matchers = threadMatchers();
    if (auto it = matchers.find(regex->pattern()); it != matchers.end()) return &it->second;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(regex->compiled().matcher(status));
    if (U_FAILURE(status) || !matcher) return nullptr;
    matcher->setTimeLimit(CompiledRegex::kMatchTimeLimit, status);
    if (U_FAILURE(status)) return nullptr;
    std::string key = regex->pattern();
    return &matchers.emplace(std::move(key), ThreadMatcher{std::move(regex), std::move(matcher)}).first->second;
}

// Converts into the thread's reusable buffer unless it holds that value already; ill-formed
// UTF-8 becomes U+FFFD.
bool setInput(ThreadState& state, std::string_view value) {
    if (state.hasInput && state.inputSource == value) return true;
    state.hasInput = false;
    if (value.size() >= static_cast<std::size_t>(INT32_MAX)) return false;
    const auto capacity = static_cast<int32_t>(value.size()) + 1;  // UTF-16 units never exceed UTF-8 bytes
    UChar* destination = state.input.getBuffer(capacity);
    if (destination == nullptr) return false;
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(destination, capacity, &length, value.data(), static_cast<int32_t>(value.size()), 0xFFFD,
                         nullptr, &status);
    state.input.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return false;
    state.inputSource.assign(value);
    state.hasInput = true;
    return true;
}

CompiledRegex::Result timedOut(const CompiledRegex& regex, const char* message) {
    if (regex.claimTimeoutLog(std::chrono::steady_clock::now())) {
        platform::oslog::Logger("string-matcher").error(message, regex.pattern());
    }
    return CompiledRegex::Result::timedOut;
}

CompiledRegex::Result runSearch(const ThreadMatcher& entry, std::string_view value) {
    ThreadState& state = threadState();
    if (state.budget != nullptr && std::chrono::steady_clock::now() >= state.deadline) {
        return timedOut(*entry.regex,
                        "Regular expression %{public}s not run: the rule set used up its matching time; counted as "
                        "no match");
    }
    // A value without the text every match contains cannot match: ICU would not find a place to
    // start either, so the outcome is the same, without converting the value.
    if (const std::string& required = entry.regex->requiredText();
        !required.empty() && value.find(required) == std::string_view::npos) {
        return CompiledRegex::Result::notMatched;
    }
    const std::string& pattern = entry.regex->pattern();
    const std::size_t slot = RecentResults::indexOf(pattern, value);
    if (const bool* matched = state.recent.find(slot, pattern, value)) {
        return *matched ? CompiledRegex::Result::matched : CompiledRegex::Result::notMatched;
    }
    if (!setInput(state, value)) return CompiledRegex::Result::notMatched;
    UErrorCode status = U_ZERO_ERROR;
    entry.matcher->reset(state.input);
    const bool found = entry.matcher->find(status);
    if (status == U_REGEX_TIME_OUT) {
        return timedOut(*entry.regex,
                        "Regular expression %{public}s exceeded its match time limit; counted as no match");
    }
    if (U_FAILURE(status)) return CompiledRegex::Result::notMatched;
    state.recent.remember(slot, pattern, value, found);
    return found ? CompiledRegex::Result::matched : CompiledRegex::Result::notMatched;
}

}  // namespace

RegexCompileError::RegexCompileError(std::string errorName, int code, int line, int offset)
    : std::runtime_error(errorName), errorName_(std::move(errorName)), code_(code), line_(line), offset_(offset) {}

CompiledRegex::CompiledRegex(std::string pattern, std::unique_ptr<icu::RegexPattern> compiled)
    : pattern_(std::move(pattern)),
      requiredText_(requiredTextOf(pattern_)),
      compiled_(std::move(compiled)),
      lastTimeoutLog_(kNeverLogged) {}

std::string CompiledRegex::requiredTextOf(std::string_view pattern) {
    // Inline flags (case folding, free spacing), look-arounds and quoted runs change what the
    // characters mean: such patterns are not read at all.
    if (pattern.find("(?") != std::string_view::npos || pattern.find("\\Q") != std::string_view::npos) return {};
    // An alternative at the top level makes no text of either side certain. Escaped characters and
    // sets (which ICU nests) hold no alternatives.
    int groups = 0;
    int sets = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (sets > 0) {
            if (c == '[') ++sets;
            if (c == ']') --sets;
        } else if (c == '[') {
            // "[]" and "[^]" open a set whose first member may be "]": not followed here.
            const std::size_t first = i + 1 < pattern.size() && pattern[i + 1] == '^' ? i + 2 : i + 1;
            if (first < pattern.size() && pattern[first] == ']') return {};
            sets = 1;
        } else if (c == '(') {
            ++groups;
        } else if (c == ')') {
            if (--groups < 0) return {};
        } else if (c == '|' && groups == 0) {
            return {};
        }
    }
    if (groups != 0 || sets != 0) return {};
    // The leading run of plain ASCII characters, after an optional "^". A quantifier after the run
    // applies to its last character only, which is then not certain.
    constexpr std::string_view kSpecial = "\\.[](){}|*+?^$";
    std::size_t at = pattern.starts_with('^') ? 1 : 0;
    std::string text;
    while (at < pattern.size()) {
        const char c = pattern[at];
        if ((static_cast<unsigned char>(c) & 0x80) != 0 || kSpecial.find(c) != std::string_view::npos) break;
        text += c;
        ++at;
    }
    if (at < pattern.size() && !text.empty() && (pattern[at] == '*' || pattern[at] == '?' || pattern[at] == '{')) {
        text.pop_back();
    }
    return text;
}

CompiledRegex::~CompiledRegex() = default;

CompiledRegex::Result CompiledRegex::find(std::string_view value) const {
    const ThreadMatcher* entry = threadMatcher(sharedRegexFor(pattern_));
    return entry != nullptr ? runSearch(*entry, value) : Result::notMatched;
}

bool CompiledRegex::claimTimeoutLog(std::chrono::steady_clock::time_point now) const {
    const std::int64_t nowNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimeoutLogInterval).count();
    std::int64_t last = lastTimeoutLog_.load(std::memory_order_relaxed);
    while (true) {
        if (last != kNeverLogged && nowNanoseconds - last < interval) return false;
        if (lastTimeoutLog_.compare_exchange_weak(last, nowNanoseconds, std::memory_order_relaxed)) return true;
    }
}

RegexTimeBudget::RegexTimeBudget(std::chrono::steady_clock::duration limit) {
    ThreadState& state = threadState();
    outer_ = state.budget;
    deadline_ = std::chrono::steady_clock::now() + limit;
    if (outer_ != nullptr) deadline_ = std::min(deadline_, outer_->deadline_);
    state.budget = this;
    state.deadline = deadline_;
}

RegexTimeBudget::~RegexTimeBudget() {
    ThreadState& state = threadState();
    state.budget = outer_;
    if (outer_ != nullptr) state.deadline = outer_->deadline_;
}

bool RegexTimeBudget::exhausted() {
    const ThreadState& state = threadState();
    return state.budget != nullptr && std::chrono::steady_clock::now() >= state.deadline;
}

StringMatcher StringMatcher::fromText(std::string_view text) {
    // "%r{" then "}" can only overlap at "%r{" itself, which ends with "{".
    if (text.starts_with("%r{") && text.ends_with('}')) {
        return regex(std::string(text.substr(3, text.size() - 4)));
    }
    return fixed(std::string(text));
}

StringMatcher StringMatcher::fromValidatingText(std::string_view text) {
    StringMatcher matcher = fromText(text);
    matcher.validate();
    return matcher;
}

const CompiledRegex& StringMatcher::regexFor(std::string_view pattern) { return *sharedRegexFor(pattern); }

bool StringMatcher::isRegexCached(std::string_view pattern) {
    RegexCache& cache = regexCache();
    std::shared_lock lock(cache.mutex);
    return cache.entries.find(pattern) != cache.entries.end();
}

void StringMatcher::retainOnlyRegexes(const std::unordered_set<std::string>& patterns) {
    RegexCache& cache = regexCache();
    // Destroyed outside the lock: a pattern may be large.
    std::vector<std::shared_ptr<const CompiledRegex>> dropped;
    {
        std::unique_lock lock(cache.mutex);
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            if (patterns.contains(it->first)) {
                ++it;
            } else {
                dropped.push_back(std::move(it->second));
                it = cache.entries.erase(it);
            }
        }
        if (!dropped.empty()) cache.generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

std::size_t StringMatcher::cachedRegexCount() {
    RegexCache& cache = regexCache();
    std::shared_lock lock(cache.mutex);
    return cache.entries.size();
}

std::string StringMatcher::description() const { return kind_ == Kind::fixed ? text_ : "%r{" + text_ + "}"; }

std::string StringMatcher::debugDescription() const {
    return (kind_ == Kind::fixed ? "fixed(" : "regex(") + text_ + ")";
}

void StringMatcher::validate() const {
    if (kind_ == Kind::regex) regexFor(text_);
}

CompiledRegex::Result StringMatcher::match(std::string_view value) const {
    using Result = CompiledRegex::Result;
    if (kind_ == Kind::fixed) return canonicallyEquivalent(text_, value) ? Result::matched : Result::notMatched;
    // The thread's own matchers first: no lock on the common path.
    auto& matchers = threadMatchers();
    if (auto it = matchers.find(text_); it != matchers.end()) return runSearch(it->second, value);
    std::shared_ptr<const CompiledRegex> compiled;
    try {
        compiled = sharedRegexFor(text_);
    } catch (const RegexCompileError&) {
        return Result::notMatched;
    }
    const ThreadMatcher* entry = threadMatcher(std::move(compiled));
    return entry != nullptr ? runSearch(*entry, value) : Result::notMatched;
}

bool operator==(const StringMatcher& a, const StringMatcher& b) {
    return a.kind_ == b.kind_ && canonicallyEquivalent(a.text_, b.text_);
}

std::size_t StringMatcher::hash() const { return canonicalHash(text_) * 31 + static_cast<std::size_t>(kind_); }

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::StringMatcher Codable<common::StringMatcher>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    const std::string_view kind = keyed.oneKeyCase({"fixed", "regex"});
    const KeyedDecoder payload = keyed.nested(kind).keyed();
    std::string text = payload.decode<std::string>("_0");
    return kind == "fixed" ? common::StringMatcher::fixed(std::move(text))
                           : common::StringMatcher::regex(std::move(text));
}

Value Codable<common::StringMatcher>::encode(const common::StringMatcher& matcher) {
    KeyedEncoder payload;
    payload.encode("_0", matcher.text());
    return oneKeyValue(matcher.isFixed() ? "fixed" : "regex", std::move(payload).finish());
}

}  // namespace tarvelon::platform::foundation
