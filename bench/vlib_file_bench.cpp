// In-place redaction of the agent's logs: Redact of a 5 MB log and of a gzip backup of the same
// text, beside a plain copy of the same file and (for the gzip case) zlib at level 9 on the same
// text. Bytes per second count the uncompressed text; peak_rss_MiB shows that memory stays flat.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"
#include "vlib/file/gzip/gzip.h"
#include "vlib/file/replace.h"

namespace {

namespace fnd = tarvelon::platform::foundation;

constexpr std::size_t kLogSize = 5 * 1024 * 1024;
const std::string kSecret = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";

// JSON lines like the agent's, with the secret on every 500th line.
std::string logText() {
    std::string text;
    text.reserve(kLogSize + 256);
    for (int n = 0; text.size() < kLogSize; ++n) {
        text +=
            R"({"level":"info","category":"ping","component":"agent","time":"2026-12-15T19:32:30Z","message":"ping )";
        text += std::to_string(n);
        text += n % 500 == 0 ? " key " + kSecret : std::string(" answered 200");
        text += "\"}\n";
    }
    return text;
}

std::string gzipText(const std::string& text, int level) {
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void reportMemory(benchmark::State& state) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void copyFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::close(in);
    ::close(out);
}

void BM_RedactPlainLog(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    const std::string text = logText();
    const std::string path = root.makeDirectory("/agent") + "/TarvelonAgent.log";
    for (auto _ : state) {
        state.PauseTiming();
        fnd::writeFile(path, text);
        state.ResumeTiming();
        if (!tarvelon::vlib::file::Redact(path, kSecret)) state.SkipWithError("redact failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    reportMemory(state);
}
BENCHMARK(BM_RedactPlainLog)->Unit(benchmark::kMillisecond);

void BM_CopyPlainLog(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    const std::string text = logText();
    const std::string path = root.makeDirectory("/agent") + "/TarvelonAgent.log";
    fnd::writeFile(path, text);
    for (auto _ : state) copyFile(path, path + ".copy");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    reportMemory(state);
}
BENCHMARK(BM_CopyPlainLog)->Unit(benchmark::kMillisecond);

void BM_RedactGzipBackup(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    const std::string text = logText();
    const std::string compressed = gzipText(text, Z_DEFAULT_COMPRESSION);
    const std::string path = root.makeDirectory("/agent") + "/TarvelonAgent-2026-12-15T19-32-30.123.log.gz";
    for (auto _ : state) {
        state.PauseTiming();
        fnd::writeFile(path, compressed);
        state.ResumeTiming();
        if (!tarvelon::vlib::gzip::Redact(path, kSecret)) state.SkipWithError("redact failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    reportMemory(state);
}
BENCHMARK(BM_RedactGzipBackup)->Unit(benchmark::kMillisecond);

void BM_CopyGzipBackup(benchmark::State& state) {
    tarvelon::testing::TempRoot root;
    const std::string text = logText();
    const std::string path = root.makeDirectory("/agent") + "/backup.log.gz";
    fnd::writeFile(path, gzipText(text, Z_DEFAULT_COMPRESSION));
    for (auto _ : state) copyFile(path, path + ".copy");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    reportMemory(state);
}
BENCHMARK(BM_CopyGzipBackup)->Unit(benchmark::kMillisecond);

// The compression alone, as the rewrite does it: zlib at level 9 over the same text.
void BM_ZlibLevel9(benchmark::State& state) {
    const std::string text = logText();
    for (auto _ : state) benchmark::DoNotOptimize(gzipText(text, Z_BEST_COMPRESSION));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ZlibLevel9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
