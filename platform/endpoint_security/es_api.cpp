#include "platform/endpoint_security/es_api.h"

#include <utility>

namespace tarvelon::platform::endpoint_security {

RetainedMessage RetainedMessage::retain(EsApi& api, const es_message_t* message) {
    if (message == nullptr) return {};
    api.retainMessage(message);
    return RetainedMessage(&api, message);
}

RetainedMessage::RetainedMessage(RetainedMessage&& other) noexcept
    : api_(std::exchange(other.api_, nullptr)), message_(std::exchange(other.message_, nullptr)) {}

RetainedMessage& RetainedMessage::operator=(RetainedMessage&& other) noexcept {
    if (this != &other) {
        release();
        api_ = std::exchange(other.api_, nullptr);
        message_ = std::exchange(other.message_, nullptr);
    }
    return *this;
}

void RetainedMessage::release() noexcept {
    if (message_ == nullptr) return;
    EsApi* api = std::exchange(api_, nullptr);
    const es_message_t* message = std::exchange(message_, nullptr);
    api->releaseMessage(message);
}

}  // namespace tarvelon::platform::endpoint_security
