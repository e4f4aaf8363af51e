// The background-task dump parser beside a bare line split of the same text, and the launch-item
// builder for 300 items (processing pause 0) beside the digests of the same programs alone. Code
// signatures are answered at once by a fake runner: the tool run is not what is measured here.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "agent/global/global.h"
#include "bench/ratios.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"
#include "vlib/btm/btm.h"
#include "vlib/command/fake_runner.h"
#include "vlib/launchitem/launchitem.h"
#include "vlib/vlib/file_details.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

std::string dumpOfLines(std::size_t lines) {
    std::string text =
        "========================\n Records for UID 501 : 11112222-3333-4444-5555-666677778888\n"
        "========================\n ServiceManagement migrated: true\n Items:\n";
    std::size_t count = 5;
    for (std::size_t item = 0; count < lines; ++item) {
        const std::string n = std::to_string(item);
        text += " #" + n + ":\n                 UUID: 1f2a3b4c-0000-1111-2222-" + std::string(12 - n.size(), '0') + n +
                "\n                 Name: Helper " + n +
                "\n       Developer Name: Example Corp\n      Team Identifier: ABCDE12345\n"
                "                 Type: legacy daemon (0x10010)\n                Flags: [ legacy ] (0x1)\n"
                "          Disposition: [enabled, allowed, visible, notified] (0xb)\n"
                "           Identifier: 16.com.example.helper" +
                n + "\n                  URL: file:///Library/LaunchDaemons/com.example.helper" + n +
                ".plist\n      Executable Path: /Library/Example/helper" + n +
                "\n           Generation: 12\n    Bundle Identifier: com.example.helper\n"
                "    Assoc. Bundle IDs: [com.example.a, com.example.b]\n    Parent Identifier: Example\n\n";
        count += 16;
    }
    return text;
}

const std::string& dump() {
    static const std::string text = dumpOfLines(10000);
    return text;
}

void BM_ParseOutput(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = vlib::btm::ParseOutput(std::string_view(dump()));
        if (!parsed) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump().size()));
}
BENCHMARK(BM_ParseOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LineSplit(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t lines = 0;
        std::string_view rest = dump();
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            lines += line.empty() ? 0 : 1;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump().size()));
}
BENCHMARK(BM_LineSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kItems = 300;

struct Inventory {
    testing::TempRoot root;
    vlib::btm::TaskOutput output;
    std::vector<std::string> programs;

    Inventory() {
        output.UserRecords.resize(1);
        const std::string body(16 * 1024, 'p');
        for (int i = 0; i < kItems; ++i) {
            const std::string n = std::to_string(i);
            programs.push_back(root.writeFile("/Library/Example/helper" + n, body + n));
            const std::string plist =
                root.writeFile("/Library/LaunchDaemons/com.example.helper" + n + ".plist",
                               fnd::writePropertyList(
                                   fnd::Value(fnd::Value::Object{
                                       {"Label", "com.example.helper" + n},
                                       {"ProgramArguments", fnd::Value(fnd::Value::Array{programs.back(), "--daemon"})},
                                       {"RunAtLoad", true}}),
                                   fnd::PropertyListFormat::xml));
            vlib::btm::UserItem item;
            item.Type = "legacy daemon (0x10010)";
            item.Identifier = "16.com.example.helper" + n;
            item.URL = vlib::btm::URL{"file", "", plist, "", ""};
            output.UserRecords[0].Items.push_back(std::move(item));
        }
    }
};

Inventory& inventory() {
    static Inventory built;
    return built;
}

void BM_ItemsFromBTMOutput(benchmark::State& state) {
    auto& built = inventory();
    agent::global::SetProcessingPause(std::chrono::milliseconds(0));
    vlib::command::FakeRunner runner;
    runner.setHandler([](const vlib::command::Command&) -> platform::gostd::Result<std::string> {
        return tl::unexpected(platform::gostd::Error("not signed"));
    });
    for (auto _ : state) {
        auto items = vlib::launchitem::ItemsFromBTMOutput(built.output, [] { agent::global::DelayProcessing(); },
                                                          {&runner, &vlib::context::systemSleeper()});
        if (items.Items.size() != kItems) state.SkipWithError("items missing");
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_ItemsFromBTMOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProgramDigests(benchmark::State& state) {
    auto& built = inventory();
    for (auto _ : state) {
        for (const auto& program : built.programs) {
            auto digests = vlib::vlib::GetFileDetailsAndHashes(program);
            benchmark::DoNotOptimize(digests);
        }
    }
}
BENCHMARK(BM_ProgramDigests)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(argc, argv,
                                          {{"BM_ParseOutput/real_time", "BM_LineSplit/real_time"},
                                           {"BM_ItemsFromBTMOutput/real_time", "BM_ProgramDigests/real_time"}});
}
