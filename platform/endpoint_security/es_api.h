#pragma once

// The endpoint-security calls the extension makes, as one small interface, so that tests and the
// simulated service stand where the platform's client library would. A message handed to a
// client's handler is valid only during the handler unless retained; `RetainedMessage` holds one
// retain and gives it back exactly once.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/endpoint_security/es_types.h"

namespace tarvelon::platform::endpoint_security {

// A client of the service; opaque, owned by the service that made it.
struct es_client_t;

// Called for every message the client receives, on the service's delivery thread.
using es_handler_block_t = std::function<void(es_client_t* client, const es_message_t* message)>;

class EsApi {
public:
    virtual ~EsApi() = default;

    virtual es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) = 0;
    virtual es_return_t subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) = 0;
    virtual es_return_t unsubscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) = 0;
    // No handler of the client runs once this returns; must not be called from the client's handler.
    virtual es_return_t deleteClient(es_client_t* client) = 0;

    virtual es_respond_result_t respondAuthResult(es_client_t* client, const es_message_t* message,
                                                  es_auth_result_t result, bool cache) = 0;
    virtual es_respond_result_t respondFlagsResult(es_client_t* client, const es_message_t* message,
                                                   std::uint32_t authorizedFlags, bool cache) = 0;
    virtual es_clear_cache_result_t clearCache(es_client_t* client) = 0;

    virtual es_return_t mutePath(es_client_t* client, std::string_view path, es_mute_path_type_t type) = 0;
    virtual es_return_t invertMuting(es_client_t* client, es_mute_inversion_type_t type) = 0;
    virtual es_return_t unmuteAllTargetPaths(es_client_t* client) = 0;

    virtual void retainMessage(const es_message_t* message) = 0;
    virtual void releaseMessage(const es_message_t* message) = 0;
};

// One retain of a message, released exactly once: by `release()` or by the destructor, whichever
// comes first. Move-only; a moved-from or released handle is empty. The service must outlive it.
class RetainedMessage {
public:
    RetainedMessage() = default;
    // Retains `message` through `api`.
    static RetainedMessage retain(EsApi& api, const es_message_t* message);

    RetainedMessage(RetainedMessage&& other) noexcept;
    RetainedMessage& operator=(RetainedMessage&& other) noexcept;
    RetainedMessage(const RetainedMessage&) = delete;
    RetainedMessage& operator=(const RetainedMessage&) = delete;
    ~RetainedMessage() { release(); }

    void release() noexcept;

    const es_message_t* get() const { return message_; }
    const es_message_t& operator*() const { return *message_; }
    const es_message_t* operator->() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

private:
    RetainedMessage(EsApi* api, const es_message_t* message) : api_(api), message_(message) {}

    EsApi* api_ = nullptr;
    const es_message_t* message_ = nullptr;
};

}  // namespace tarvelon::platform::endpoint_security
