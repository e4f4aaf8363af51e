#pragma once

// Resends upload notices that still failed after their own retries: one at a time, slowly, each
// once more through the retrying request. Nothing is reported back; a resend that fails is logged
// and dropped. One per process, shared by every request of the uploader.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/foundation/continuous_clock.h"
#include "platform/oslog/logger.h"
#include "platform/url_session/url_session.h"

namespace tarvelon::velmora {

class UploadRetrier {
public:
    static constexpr std::int64_t intervalAfterReceivingRequest = 30;
    static constexpr std::int64_t intervalAfterSuccess = 10;
    static constexpr std::int64_t intervalAfterFailure = 60;
    static constexpr std::int64_t resendRetries = 5;

    explicit UploadRetrier(platform::foundation::ContinuousClock& clock = platform::foundation::systemContinuousClock(),
                           platform::url_session::URLSession& session = platform::url_session::URLSession::shared());
    // Stops the loop; queued notices are not sent.
    ~UploadRetrier();
    UploadRetrier(const UploadRetrier&) = delete;
    UploadRetrier& operator=(const UploadRetrier&) = delete;

    // Creates the queue and starts the loop; does nothing once started.
    void start();
    // Queues a failed notice for one resend; before `start` it is logged and dropped.
    void enqueue(platform::url_session::Request request);
    // The first wait of each resend's retries, read anew for every resend.
    void setBaseRetryInterval(std::int64_t seconds);
    std::int64_t baseRetryInterval() const;
    // Ends the loop at its next wait or resend and waits for it (teardown and tests).
    void stop();

private:
    void runRetryLoop(std::stop_token stop);

    platform::foundation::ContinuousClock& clock_;
    platform::url_session::URLSession& session_;
    const platform::oslog::Logger logger_{"Tarvelon", "upload-retrier"};

    mutable std::mutex mutex_;  // guards queue_ and baseRetryInterval_
    std::condition_variable_any queued_;
    // Present once started: the queue of notices, in arrival order, unbounded.
    std::optional<std::deque<platform::url_session::Request>> queue_;
    std::int64_t baseRetryInterval_ = 5;
    std::jthread retryTask_;
};

}  // namespace tarvelon::velmora
