#include "platform/foundation/file_worker.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::foundation {
namespace {

int threadCount() {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
    return count;
}

// The pieces a caller joins to overlap its waits: a file and a replacement created on the worker's
// thread, a write whose sync runs there, an atomic save that checks with the caller before replacing
// its target, and a folder sync.
TEST(FileWorker, JoinedWritesReplaceOnlyWhenTheCallerAgrees) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    FileWorker worker;
    auto created = worker.perform([&] { return createFile(dir + "/p", 0600); });
    auto started = worker.perform([&] { return AtomicReplacement(dir + "/catalog"); });
    writeFileAtomically(dir + "/catalog", "old", 0600);
    auto synced = worker.writeAndSync(created.get(), dir + "/p", "payload");
    started.get().commit("new", 0600, {.beforeReplacing = [&] { synced.get(); }, .syncFolder = false});
    worker.syncFolder(dir).get();
    EXPECT_EQ(readFile(dir + "/p"), "payload");
    EXPECT_EQ(readFile(dir + "/catalog"), "new");

    // A refusal leaves the target as it was and no temporary behind.
    EXPECT_THROW(writeFileAtomically(dir + "/catalog", "newer", 0600,
                                     {.beforeReplacing = [] { throw FileError(EIO, "sync", "p"); }}),
                 FileError);
    EXPECT_EQ(readFile(dir + "/catalog"), "new");
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"catalog", "p"}));

    // A replacement never committed leaves nothing; a file that cannot be created throws through
    // the future.
    worker.perform([&] { return AtomicReplacement(dir + "/catalog"); }).get();
    EXPECT_THROW(worker.perform([&] { return createFile(root("/nofolder/p"), 0600); }).get(), FileError);
    EXPECT_FALSE(fileExists(root("/nofolder")));
    EXPECT_EQ(listDirectory(dir), (std::vector<std::string>{"catalog", "p"}));

    // A write that fails part-way (a file-size limit, as a full disk) throws at once and leaves
    // nothing.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(worker.writeAndSync(createFile(dir + "/q", 0600), dir + "/q", std::string(100000, 'x')), FileError);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(fileExists(dir + "/q"));
}

// Two threads at most serve every item, started as items arrive; the worker's end waits for what
// it was handed.
TEST(FileWorker, TwoThreadsAtMostServeEveryItemAndEndAfterThem) {
    testing::TempRoot root;
    const std::string dir = root.makeDirectory("/d");
    const int before = threadCount();
    std::vector<std::future<void>> synced;
    {
        FileWorker worker;
        EXPECT_EQ(threadCount(), before);
        for (int i = 0; i < 20; ++i) {
            const std::string path = dir + "/f" + std::to_string(i);
            synced.push_back(worker.writeAndSync(createFile(path, 0600), path, std::to_string(i)));
            synced.push_back(worker.syncFolder(dir));
            EXPECT_GE(threadCount(), before + 1);
            EXPECT_LE(threadCount(), before + 2);
        }
    }
    // A joined thread can still be listed for a moment while the kernel lets it go.
    for (int i = 0; i < 100 && threadCount() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), before);
    for (auto& done : synced) {
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        done.get();
    }
    EXPECT_EQ(readFile(dir + "/f19"), "19");
}

}  // namespace
}  // namespace tarvelon::platform::foundation
