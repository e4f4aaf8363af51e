#pragma once

// The survey's cancellation: the check-in thread trips it when the portal has work waiting, and a
// survey run notices it only at its checkpoints (between steps, never inside one). A context lives
// from its creation until its first cancellation, possibly over several loop iterations; the next
// creation after a cancellation starts a fresh one.

#include <mutex>
#include <optional>

#include "vlib/context/context.h"

namespace tarvelon::agent {

class SurveyContext {
public:
    // A new context when there is none or the current one was cancelled; otherwise nothing.
    void Create();
    // Cancels the current context, if any. Cancelling twice is harmless.
    void Cancel();
    // True when a current context exists and has been cancelled.
    bool Canceled() const;

private:
    mutable std::mutex mutex_;  // guards surveyDone and SurveyCancel (loop and check-in threads)
    std::optional<vlib::context::Context> surveyDone;
    vlib::context::CancelFunc SurveyCancel;
};

}  // namespace tarvelon::agent
