#pragma once

// File work (creating files, syncing them to disk) on threads of its own, so that a caller's waits
// on the file system overlap its other work without starting a thread each time. Items start in the
// order they were handed over, on up to two threads, so that a long sync does not hold up a file
// creation behind it. A thread starts when an item finds none free, and all of them end with the
// object, which first waits for every item handed to it. When no thread can be started, an item
// runs on a thread already there, or on the caller's thread when there is none.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::foundation {

// Starts writing the file's data to disk without waiting for it, so that a sync that follows finds
// it under way. Failures are left for the sync to report.
void startWriteback(int fd);

class FileWorker {
public:
    FileWorker() = default;
    ~FileWorker();
    FileWorker(const FileWorker&) = delete;
    FileWorker& operator=(const FileWorker&) = delete;

    // Runs `work` on the thread; the future gives its result or what it threw.
    template <class Work>
    auto perform(Work work) -> std::future<std::invoke_result_t<Work&>> {
        using Result = std::invoke_result_t<Work&>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }

    // Writes the bytes to the file now, from the start of an empty file opened for writing at
    // `path`, and syncs and closes it on the thread. A failed write removes the file and throws
    // FileError. The future is ready once the bytes are on disk; a failed sync removes the file and
    // is thrown by the future's get(). The caller must not name the file in any durable record
    // before get() returns.
    std::future<void> writeAndSync(FileDescriptor file, const std::string& path, std::string_view bytes);
    // The second half of writeAndSync, for a file the caller has written itself: syncs and closes it
    // on the thread, and removes it when that fails.
    std::future<void> syncAndClose(FileDescriptor file, std::string path);

    // Makes the entries of a folder (new names, renames, removals) durable. The future is ready once
    // the sync has ended; a failure is not reported, as the entries stay whole either way.
    std::future<void> syncFolder(std::string folder);

private:
    void post(std::function<void()> item);
    void run();

    static constexpr std::size_t kMaximumThreads = 2;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<std::function<void()>> items_;
    std::size_t idleThreads_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tarvelon::platform::foundation
