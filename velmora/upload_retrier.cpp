#include "velmora/upload_retrier.h"

#include "velmora/url_request_retries.h"

namespace tarvelon::velmora {

namespace fnd = platform::foundation;

namespace {

std::string urlText(const url_session::Request& request) { return request.url.empty() ? "(null)" : request.url; }

}  // namespace

UploadRetrier::UploadRetrier(fnd::ContinuousClock& clock, url_session::URLSession& session)
    : clock_(clock), session_(session) {}

UploadRetrier::~UploadRetrier() { stop(); }

void UploadRetrier::start() {
    std::lock_guard lock(mutex_);
    if (queue_) return;
    queue_.emplace();
    retryTask_ = std::jthread([this](std::stop_token stop) { runRetryLoop(std::move(stop)); });
}

void UploadRetrier::enqueue(url_session::Request request) {
    {
        std::lock_guard lock(mutex_);
        if (!queue_) {
            logger_.error("Received a retry request, but UploadRetrier is not running");
            return;
        }
        logger_.info("Queueing retry attempt for failed notify request to %{public}s", urlText(request));
        queue_->push_back(std::move(request));
    }
    queued_.notify_one();
}

void UploadRetrier::setBaseRetryInterval(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    baseRetryInterval_ = seconds;
}

std::int64_t UploadRetrier::baseRetryInterval() const {
    std::lock_guard lock(mutex_);
    return baseRetryInterval_;
}

void UploadRetrier::stop() {
    if (retryTask_.joinable()) {
        retryTask_.request_stop();
        retryTask_.join();
    }
}

void UploadRetrier::runRetryLoop(std::stop_token stop) {
    try {
        while (true) {
            url_session::Request request;
            std::int64_t base = 0;
            {
                std::unique_lock lock(mutex_);
                if (!queued_.wait(lock, stop, [this] { return !queue_->empty(); })) return;
                request = std::move(queue_->front());
                queue_->pop_front();
            }
            clock_.sleep(fnd::ContinuousClock::seconds(intervalAfterReceivingRequest), stop);
            if (stop.stop_requested()) return;
            logger_.log("Retrying failed notify upload: %{public}s", urlText(request));
            base = baseRetryInterval();
            bool succeeded = false;
            try {
                auto& session = session_;
                data([&] { return session.send(request, stop); }, resendRetries, base, RetryContext{&clock_, stop});
                succeeded = true;
            } catch (const fnd::CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                if (stop.stop_requested()) return;
                logger_.error("Retry of notify upload failed: %{public}@", error);
            }
            if (succeeded) {
                logger_.log("Retry of notify upload was successful!");
                clock_.sleep(fnd::ContinuousClock::seconds(intervalAfterSuccess), stop);
            } else {
                clock_.sleep(fnd::ContinuousClock::seconds(intervalAfterFailure), stop);
            }
        }
    } catch (const fnd::CancellationError&) {
        // A cancelled wait ends the loop; notices still queued are not sent.
    }
}

}  // namespace tarvelon::velmora
