#include "agent/config/survey_context.h"

namespace tarvelon::agent {

void SurveyContext::Create() {
    std::lock_guard lock(mutex_);
    if (surveyDone && !surveyDone->Done()) return;
    auto [context, cancel] = vlib::context::WithCancel(vlib::context::Background());
    surveyDone = std::move(context);
    SurveyCancel = std::move(cancel);
}

void SurveyContext::Cancel() {
    vlib::context::CancelFunc cancel;
    {
        std::lock_guard lock(mutex_);
        cancel = SurveyCancel;
    }
    if (cancel) cancel();
}

bool SurveyContext::Canceled() const {
    std::lock_guard lock(mutex_);
    return surveyDone && surveyDone->Done();
}

}  // namespace tarvelon::agent
