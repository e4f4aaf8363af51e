// A rule-set archive of 500 rules (10 rule files of 40 process rules and 10 file-creation rules)
// read end to end, beside its two halves: reading the entries with libzip alone, and parsing the
// same rule files without the archive.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/labels/label_rule_extractor.h"
#include "common/labels/label_rule_file_parser.h"
#include "common/labels/zip_archive.h"
#include "platform/oslog/logger.h"
#include "testing/zip_writer.h"

namespace {

using namespace tarvelon;

constexpr int kFiles = 10;
constexpr int kProcessRulesPerFile = 40;
constexpr int kFileRulesPerFile = 10;
constexpr int kRules = kFiles * (kProcessRulesPerFile + kFileRulesPerFile);

std::string ruleFile(int file) {
    std::string text;
    for (int i = 0; i < kProcessRulesPerFile; ++i) {
        const std::string id = std::to_string(file) + "_" + std::to_string(i);
        text +=
            "[[process]]\n"
            "description = \"Tool " +
            id +
            " started from a shell\"\n"
            "tags = [\"tool\", \"tool-" +
            id +
            "\"]\n"
            "propagate = true\n"
            "[process.process]\n"
            "name = { any = [\"tool" +
            id + "\", \"%r{^tool" + id +
            "-[0-9]+$}\"] }\n"
            "executable = { not = \"/usr/bin/tool" +
            id +
            "\" }\n"
            "code_signature = { team_id = \"TEAM" +
            id + "\", signing_id = \"com.example.tool" + id +
            "\" }\n"
            "[process.process.parent]\n"
            "name = { any = [\"bash\", \"zsh\", \"%r{sh$}\"] }\n"
            "[[process.positives]]\n"
            "process = { name = \"tool" +
            id +
            "\", parent = { name = \"zsh\" } }\n"
            "[[process.negatives]]\n"
            "process = { name = \"other\" }\n\n";
    }
    for (int i = 0; i < kFileRulesPerFile; ++i) {
        const std::string id = std::to_string(file) + "_" + std::to_string(i);
        text +=
            "[[file_event]]\n"
            "tags = [\"dropper\", \"drop-" +
            id +
            "\"]\n"
            "filter = true\n"
            "file = { path = \"%r{^/tmp/" +
            id +
            "/}\", extension = { any = [\"sh\", \"py\"] } }\n"
            "process = { executable = \"/usr/bin/curl\" }\n"
            "[[file_event.positives]]\n"
            "file = { path = \"/tmp/" +
            id + "/x.sh\" }\n\n";
    }
    return text;
}

struct Fixture {
    std::vector<std::string> files;
    std::string archive;

    Fixture() {
        platform::oslog::setStandardErrorEnabled(false);
        testing::ZipWriter writer;
        writer.addDirectory("tags/macos");
        for (int file = 0; file < kFiles; ++file) {
            files.push_back(ruleFile(file));
            writer.addFile("tags/macos/rules" + std::to_string(file) + ".toml", files.back());
        }
        archive = writer.finish();
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

void setRate(benchmark::State& state) {
    state.counters["rules/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kRules, benchmark::Counter::kIsRate);
}

void BM_ExtractRules(benchmark::State& state) {
    const Fixture& f = fixture();
    const common::LabelRuleExtractor extractor;
    for (auto _ : state) {
        auto rules = extractor.extractRules(f.archive);
        if (rules.processRules.size() + rules.createFileRules.size() != kRules) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(rules);
    }
    setRate(state);
}
BENCHMARK(BM_ExtractRules)->Unit(benchmark::kMillisecond);

// The TOML and rule-model half, without the archive.
void BM_ParseRuleFiles(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        for (const std::string& file : f.files) {
            auto rules = common::TOMLRuleParser::parseRules(file, "rules.toml");
            benchmark::DoNotOptimize(rules);
        }
    }
    setRate(state);
}
BENCHMARK(BM_ParseRuleFiles)->Unit(benchmark::kMillisecond);

// The libzip half: open the archive and inflate every entry with its CRC check.
void BM_ReadArchiveEntries(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        const auto archive = common::ZipArchive::openFromMemory(f.archive, common::LabelRuleExtractor::kMaxEntries);
        for (const auto& entry : archive.entries()) {
            if (entry.type != common::ZipArchive::EntryType::regularFile) continue;
            auto bytes =
                archive.read(entry, common::LabelRuleExtractor::kChunkSize, common::LabelRuleExtractor::kMaxEntrySize);
            benchmark::DoNotOptimize(bytes);
        }
    }
    setRate(state);
}
BENCHMARK(BM_ReadArchiveEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
