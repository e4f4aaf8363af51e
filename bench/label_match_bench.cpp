// Label matching on the event path: one text criterion against one value, as the process filter
// tests every new process and created file. Baselines in the same run: plain byte comparison for
// fixed texts, and a bare ICU matcher (no cache, no conversion reuse) for patterns.

#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <vector>

#include "common/labels/label_rule.h"

namespace {

using tarvelon::common::StringMatcher;
using tarvelon::common::TextCriterion;

const std::vector<std::string>& values() {
    static const std::vector<std::string> v{
        "/Applications/Safari.app/Contents/MacOS/Safari",
        "/usr/bin/curl",
        "/bin/zsh",
        "/Users/someone/Library/Caches/com.example.updater/Updater",
    };
    return v;
}

TextCriterion fixedCriterion() {
    return TextCriterion{false,
                         {StringMatcher::fixed("/usr/bin/python3"), StringMatcher::fixed("/bin/bash"),
                          StringMatcher::fixed("/bin/zsh")}};
}

TextCriterion regexCriterion() {
    return TextCriterion{
        false,
        {StringMatcher::regex("^/usr/bin/(python|perl|ruby)"), StringMatcher::regex("/Caches/.*[Uu]pdater$"),
         StringMatcher::regex("\\.app/Contents/MacOS/Terminal$")}};
}

void BM_FixedCriterion(benchmark::State& state) {
    const TextCriterion criterion = fixedCriterion();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(criterion.matches(values()[i++ % values().size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedCriterion)->Threads(1)->Threads(8);

// The same texts compared as bytes: the floor for fixed matching.
void BM_FixedBaselineByteEquality(benchmark::State& state) {
    const std::vector<std::string> texts{"/usr/bin/python3", "/bin/bash", "/bin/zsh"};
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& value = values()[i++ % values().size()];
        bool matched = false;
        for (const auto& text : texts) {
            if (text == value) {
                matched = true;
                break;
            }
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedBaselineByteEquality)->Threads(1)->Threads(8);

// Non-ASCII texts that differ in bytes: the canonical-equivalence path with normalisation.
void BM_FixedCriterionNonASCII(benchmark::State& state) {
    const TextCriterion criterion{false, {StringMatcher::fixed("/Users/x/R\u00e9sum\u00e9.pdf")}};
    const std::string value = "/Users/x/Re\u0301sume\u0301.pdf";
    for (auto _ : state) benchmark::DoNotOptimize(criterion.matches(value));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedCriterionNonASCII)->Threads(1)->Threads(8);

void BM_RegexCriterion(benchmark::State& state) {
    const TextCriterion criterion = regexCriterion();
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(criterion.matches(values()[i++ % values().size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexCriterion)->Threads(1)->Threads(8);

// Bare ICU: one matcher per pattern per thread made up front, input converted per match.
void BM_RegexBaselineBareICU(benchmark::State& state) {
    std::vector<std::unique_ptr<icu::RegexMatcher>> matchers;
    for (const auto& matcher : regexCriterion().allowedValues) {
        UErrorCode status = U_ZERO_ERROR;
        matchers.emplace_back(new icu::RegexMatcher(icu::UnicodeString::fromUTF8(matcher.text()), 0, status));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(values()[i++ % values().size()]);
        bool matched = false;
        for (auto& matcher : matchers) {
            UErrorCode status = U_ZERO_ERROR;
            matcher->reset(input);
            if (matcher->find(status)) {
                matched = true;
                break;
            }
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexBaselineBareICU)->Threads(1)->Threads(8);

// The shared cache alone: a lookup of a compiled pattern by its text.
void BM_RegexForCacheHit(benchmark::State& state) {
    StringMatcher::regexFor("^/usr/bin/(python|perl|ruby)");
    for (auto _ : state) benchmark::DoNotOptimize(&StringMatcher::regexFor("^/usr/bin/(python|perl|ruby)"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegexForCacheHit)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
