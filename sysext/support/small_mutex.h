#pragma once

// A mutex of four bytes, for objects kept by the thousand (process records): taking and giving it
// back uncontended is one atomic operation each; a thread that finds it taken waits in the kernel
// (atomic wait and notify, a futex on Linux) instead of spinning. Not recursive.

#include <atomic>

namespace tarvelon::sysext {

class SmallMutex {
public:
    SmallMutex() = default;
    SmallMutex(const SmallMutex&) = delete;
    SmallMutex& operator=(const SmallMutex&) = delete;

    void lock() {
        int expected = kFree;
        if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) return;
        // Marked as having waiters before sleeping, so that the holder's unlock wakes one.
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            state_.wait(kContended, std::memory_order_relaxed);
        }
    }
    bool try_lock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kLocked = 1;
    static constexpr int kContended = 2;
    std::atomic<int> state_{kFree};
};

}  // namespace tarvelon::sysext
