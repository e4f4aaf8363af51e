#include "platform/network_extension/filter_provider.h"

namespace tarvelon::platform::network_extension {

void RecordingFlowController::updateFlow(const std::shared_ptr<FilterSocketFlow>& flow, FilterDataVerdict verdict,
                                         TrafficDirection direction) {
    std::lock_guard lock(mutex_);
    updates_.push_back(Update{flow, verdict, direction});
}

std::vector<RecordingFlowController::Update> RecordingFlowController::updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
}

}  // namespace tarvelon::platform::network_extension
