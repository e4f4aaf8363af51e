// The agent's file tasks against what the same work costs elsewhere:
//   - a "get_multi_file" archive of 35 MiB of mixed files (text, random bytes, repeated records):
//     the task's collection (digests, read, streaming ZIP) and the ZIP writer alone over the same
//     bytes, beside libzip writing the same files at the same level and `tar czf`;
//   - "dir_list" of a folder of 100,000 entries with a limit of 10,000, beside a bare readdir +
//     statx walk that stops at the same count.
// Throughput is MB/s of input; "peak_rss_MiB" is the resident memory that one run added, measured
// in a forked child.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/tasks/files/dir_tasks.h"
#include "agent/tasks/files/file_tasks.h"
#include "agent/tasks/files/zip_stream.h"
#include "bench/ratios.h"
#include "testing/temp_root.h"

namespace {

using namespace tarvelon;

struct Corpus {
    testing::TempRoot root;
    std::vector<std::string> paths;
    std::size_t bytes = 0;
};

// 35 MiB in 70 files of 512 KiB: a third text, a third random, a third repeated records.
const Corpus& corpus() {
    static const Corpus* made = [] {
        auto* c = new Corpus;
        std::mt19937_64 generator(7);
        for (int k = 0; k < 70; ++k) {
            std::string bytes(512 * 1024, '\0');
            if (k % 3 == 0) {
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = "the quick brown fox jumps\n"[(i * 7 + k) % 26];
            } else if (k % 3 == 1) {
                for (auto& b : bytes) b = static_cast<char>(generator());
            } else {
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    bytes[i] = static_cast<char>((i % 97) ^ (generator() % 4));
            }
            c->paths.push_back(c->root.writeFile("/corpus/file" + std::to_string(k) + ".dat", bytes));
            c->bytes += bytes.size();
        }
        return c;
    }();
    return *made;
}

std::string readAll(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got <= 0) std::abort();
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return bytes;
}

long rssKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The resident memory one run of `work` adds: a forked child's peak (its own and that of the
// processes it waited for) above what it held when it started.
double peakRssMiB(const std::function<void()>& work) {
    int channel[2];
    if (::pipe(channel) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::malloc_trim(0);  // heap pages the earlier runs freed would hide this run's growth
        const long before = rssKiB();
        work();
        struct rusage self {
        }, children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        const long added = std::max(self.ru_maxrss - before, children.ru_maxrss);
        if (::write(channel[1], &added, sizeof added) != sizeof added) ::_exit(1);
        ::_exit(0);
    }
    ::close(channel[1]);
    long added = 0;
    if (::read(channel[0], &added, sizeof added) != sizeof added) added = 0;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<double>(added) / 1024.0;
}

void multiFileTask() {
    agent::getMultiFileTask task(agent::TaskT{});
    auto archive = task.buildArchive(corpus().paths, 64);
    if (!archive) std::abort();
    benchmark::DoNotOptimize(archive->bytes.data());
}

void streamingZip() {
    std::string out;
    agent::StringWriter sink(out);
    agent::ZipStreamWriter zip(sink);
    for (const auto& path : corpus().paths) {
        const std::string bytes = readAll(path);
        if (!zip.CreateEntry(path.substr(1)) || !zip.Write(bytes)) std::abort();
    }
    if (!zip.Close()) std::abort();
    benchmark::DoNotOptimize(out.data());
}

void libzipArchive() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& path : corpus().paths) {
        zip_source_t* file = zip_source_file(archive, path.c_str(), 0, -1);
        const zip_int64_t index = zip_file_add(archive, path.c_str() + 1, file, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    }
    if (zip_close(archive) != 0) std::abort();
    zip_source_free(buffer);
}

void tarCzf() {
    const std::string command = "tar czf - -C " + corpus().root.path() + " corpus > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
}

void runArchive(benchmark::State& state, void (*work)()) {
    corpus();
    for (auto _ : state) work();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().bytes));
    state.counters["peak_rss_MiB"] = peakRssMiB(work);
}

void BM_MultiFileArchive(benchmark::State& state) { runArchive(state, multiFileTask); }
void BM_StreamingZipWriter(benchmark::State& state) { runArchive(state, streamingZip); }
void BM_LibzipArchive(benchmark::State& state) { runArchive(state, libzipArchive); }
void BM_TarCzf(benchmark::State& state) { runArchive(state, tarCzf); }
BENCHMARK(BM_MultiFileArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StreamingZipWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LibzipArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int kEntries = 100000;
constexpr std::uint32_t kLimit = 10000;

const std::string& bigFolder() {
    static const testing::TempRoot* root = [] {
        auto* made = new testing::TempRoot;
        made->makeDirectory("/big");
        for (int k = 0; k < kEntries; ++k) {
            const std::string path = (*made)("/big/entry" + std::to_string(k));
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
        }
        return made;
    }();
    static const std::string path = (*root)("/big");
    return path;
}

void BM_DirList(benchmark::State& state) {
    const std::string& folder = bigFolder();
    for (auto _ : state) {
        auto listing = agent::dirListInternal("", folder, 0, kLimit, std::nullopt, std::nullopt);
        if (!listing.err || listing.entries.size() != kLimit) state.SkipWithError("unexpected listing");
        benchmark::DoNotOptimize(listing.entries.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLimit));
}
BENCHMARK(BM_DirList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReaddirStatx(benchmark::State& state) {
    const std::string& folder = bigFolder();
    for (auto _ : state) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
        std::uint32_t seen = 0;
        std::int64_t total = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (entry->d_name[0] == '.') continue;
            if (seen == kLimit) break;
            struct statx sx {};
            ::statx(::dirfd(dir.get()), entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx);
            total += static_cast<std::int64_t>(sx.stx_size);
            ++seen;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLimit));
}
BENCHMARK(BM_ReaddirStatx)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tarvelon::bench::runWithRatios(
        argc, argv,
        {{"BM_StreamingZipWriter/iterations:3/real_time", "BM_LibzipArchive/iterations:3/real_time"},
         {"BM_MultiFileArchive/iterations:3/real_time", "BM_LibzipArchive/iterations:3/real_time"},
         {"BM_StreamingZipWriter/iterations:3/real_time", "BM_TarCzf/iterations:3/real_time"},
         {"BM_DirList/real_time", "BM_ReaddirStatx/real_time"}});
}
