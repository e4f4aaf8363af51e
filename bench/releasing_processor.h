#pragma once

// A processor that releases every message at once and counts them, for benchmarks whose baseline
// is the endpoint-security client's own delivery: the benchmark says how many messages a round
// sends and waits until the count has reached them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "sysext/client/event_processing.h"

namespace tarvelon::bench {

class MessageCounter {
public:
    void add() {
        if (++count_ >= target_.load()) {
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
    }
    void expect(std::uint64_t total) { target_ = total; }
    void wait() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return count_.load() >= target_.load(); });
    }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> target_{~std::uint64_t{0}};
    std::mutex mutex_;
    std::condition_variable done_;
};

class ReleasingProcessor : public sysext::EventProcessing {
public:
    explicit ReleasingProcessor(MessageCounter& counter) : counter_(counter) {}
    void start() override {}
    void process(platform::endpoint_security::RetainedMessage message) override {
        message.release();
        counter_.add();
    }

private:
    MessageCounter& counter_;
};

}  // namespace tarvelon::bench
