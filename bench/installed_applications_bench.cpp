// The installed-applications walk over 500 fixture bundles with the pause between applications at
// 0, beside digesting the same 500 executables alone, in the same run. The code-signing tool
// answers at once here, so the ratio is what listing, reading information lists and building the
// records add to the digests.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/global/global.h"
#include "agent/survey/installed_applications.h"
#include "bench/ratios.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"
#include "vlib/vlib/file_details.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace survey = tarvelon::agent::survey;

constexpr int kBundles = 500;
constexpr std::size_t kExecutableSize = 256 * 1024;

// Answers every code-signing query at once with one signature.
class InstantRunner final : public tarvelon::vlib::command::Runner {
public:
    tarvelon::platform::gostd::Result<std::string> Run(const tarvelon::vlib::context::Context&,
                                                       const tarvelon::vlib::command::Command&) override {
        return std::string("Authority=Developer ID Application: Example (ABCDE12345)\nAuthority=Apple Root CA");
    }
};

struct Fixture {
    tarvelon::testing::TempRoot root;
    std::string folder;
    std::vector<std::string> executables;

    Fixture() {
        folder = root("/Applications");
        std::string bytes(kExecutableSize, '\0');
        for (int i = 0; i < kBundles; ++i) {
            // A third of the bundles sit one folder down, as vendors' suites do.
            const std::string bundle =
                (i % 3 == 0 ? "/Applications/Suite" + std::to_string(i % 7) + "/" : "/Applications/") + "App" +
                std::to_string(i) + ".app";
            fnd::Value info = fnd::Value::object();
            info.set("CFBundleExecutable", "App" + std::to_string(i));
            info.set("CFBundleDisplayName", "Application " + std::to_string(i));
            info.set("CFBundleIdentifier", "com.example.app" + std::to_string(i));
            info.set("CFBundleShortVersionString", "1." + std::to_string(i));
            root.writeFile(bundle + "/Contents/Info.plist", fnd::writePropertyList(info, fnd::PropertyListFormat::xml));
            bytes[0] = static_cast<char>(i);
            executables.push_back(root.writeFile(bundle + "/Contents/MacOS/App" + std::to_string(i), bytes));
        }
    }
};

Fixture& fixture() {
    static auto* made = new Fixture();
    return *made;
}

void BM_InstalledApplicationsWalk(benchmark::State& state) {
    auto& f = fixture();
    tarvelon::agent::global::SetProcessingPause(std::chrono::milliseconds(0));
    InstantRunner runner;
    for (auto _ : state) {
        auto apps = survey::getInstalledApplications(f.folder, runner);
        if (!apps || apps->size() != kBundles) state.SkipWithError("walk did not list every bundle");
        benchmark::DoNotOptimize(apps);
    }
    state.SetItemsProcessed(state.iterations() * kBundles);
}
BENCHMARK(BM_InstalledApplicationsWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashExecutablesAlone(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (const auto& executable : f.executables) {
            auto result = tarvelon::vlib::vlib::GetFileDetailsAndHashes(executable);
            if (result.Err) state.SkipWithError(result.Err->text().c_str());
            benchmark::DoNotOptimize(result.Hashes.SHA256);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBundles);
}
BENCHMARK(BM_HashExecutablesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv, {{"BM_InstalledApplicationsWalk/real_time", "BM_HashExecutablesAlone/real_time"}});
}
