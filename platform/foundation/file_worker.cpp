#include "platform/foundation/file_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/file_system.h"

namespace tarvelon::platform::foundation {

void startWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

FileWorker::~FileWorker() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = std::move(threads_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads) thread.join();
}

std::future<void> FileWorker::writeAndSync(FileDescriptor file, const std::string& path, std::string_view bytes) {
    if (const auto outcome = writeFully(file.get(), bytes); !outcome) {
        ::unlink(path.c_str());
        throw FileError(outcome.error, "write", path);
    }
    return syncAndClose(std::move(file), path);
}

std::future<void> FileWorker::syncAndClose(FileDescriptor file, std::string path) {
    // The descriptor goes with the work: the sync and the close both run on the thread.
    return perform([path = std::move(path), file = std::make_shared<FileDescriptor>(std::move(file))] {
        int error = ::fsync(file->get()) != 0 ? errno : 0;
        const char* operation = "sync";
        if (error == 0 && ::close(file->release()) != 0) error = errno, operation = "close";
        if (error == 0) return;
        ::unlink(path.c_str());
        throw FileError(error, operation, path);
    });
}

std::future<void> FileWorker::syncFolder(std::string folder) {
    return perform([folder = std::move(folder)] {
        FileDescriptor dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.valid()) ::fsync(dirFd.get());
    });
}

void FileWorker::post(std::function<void()> item) {
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (idleThreads_ <= items_.size() && threads_.size() < kMaximumThreads) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                // No thread to spare: a thread already there takes the item, or the caller below.
            }
        }
        if (!threads_.empty()) {
            wake = idleThreads_ > items_.size();
            items_.push_back(std::move(item));
            queued = true;
        }
    }
    // Outside the lock, so that the thread woken does not wait for it; a thread at work looks for
    // the next item before it waits.
    if (!queued) {
        item();
    } else if (wake) {
        changed_.notify_one();
    }
}

void FileWorker::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        changed_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        --idleThreads_;
        if (items_.empty()) return;  // stopping, and every item handed over has started
        std::function<void()> item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        item();  // a packaged task: what it throws goes to its future
        lock.lock();
    }
}

}  // namespace tarvelon::platform::foundation
