// Installer analysis of a mounted disk image: Tesseract's recognition of one background picture at
// a Finder window's size and at twice that (one thread), and the whole analysis of volumes of 10,
// 100 and 1000 top-level entries with the default indicators and a recogniser that answers at once.

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "sysext/mounts/installer_analyzer.h"
#include "testing/temp_root.h"

namespace {

namespace vision = tarvelon::platform::vision;
namespace fnd = tarvelon::platform::foundation;
using tarvelon::sysext::InstallerAnalyzer;

// A white picture with two lines of large black text, written as PNG.
void drawPicture(const std::string& path, int width, int height) {
    L_BMF* font = bmfCreate(nullptr, 10);
    PIX* page = pixCreate(width / 2, height / 2, 32);
    pixSetAll(page);
    l_int32 drawn = 0;
    l_int32 overflow = 0;
    pixSetTextline(page, font, "OPEN ANYWAY", 0, 12, height / 6, &drawn, &overflow);
    pixSetTextline(page, font, "TERMINAL", 0, 12, height / 3, &drawn, &overflow);
    PIX* scaled = pixScale(page, 2.0, 2.0);
    pixWrite(path.c_str(), scaled, IFF_PNG);
    pixDestroy(&scaled);
    pixDestroy(&page);
    bmfDestroy(&font);
}

void BM_TesseractRecognition(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    tarvelon::testing::TempRoot root;
    const std::string path = root.path() + "/background.png";
    drawPicture(path, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const vision::TesseractTextRecognizer recognizer;
    for (auto _ : state) {
        auto result = recognizer.recognize(path);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_TesseractRecognition)->Args({660, 400})->Args({1320, 800})->Unit(benchmark::kMillisecond);

class InstantRecognizer : public vision::TextRecognizer {
public:
    vision::RecognitionResult recognize(const std::string&) const override {
        return vision::RecognitionResult::recognised({"Drag into Terminal", "Open Anyway", "Gatekeepr"});
    }
};

void BM_AnalyzeVolume(benchmark::State& state) {
    tarvelon::platform::oslog::setStandardErrorEnabled(false);
    tarvelon::testing::TempRoot root;
    const std::string mount = root.makeDirectory("/Volumes/Disk");
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        fnd::writeFile(mount + "/Item " + std::to_string(i) + (i % 3 == 0 ? ".command" : ".txt"), "x");
    }
    root.writeFile("/Volumes/Disk/.background/window.png", "x");
    const InstallerAnalyzer analyzer(mount, InstallerAnalyzer::Config::defaultConfig(),
                                     std::make_shared<InstantRecognizer>());
    for (auto _ : state) {
        auto results = analyzer.analyze();
        benchmark::DoNotOptimize(results);
    }
}
BENCHMARK(BM_AnalyzeVolume)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
