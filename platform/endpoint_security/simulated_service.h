#pragma once

// A simulated endpoint-security service: what the platform's service does for the extension's
// clients, in process. Tests and benchmarks post messages; a delivery thread of the service hands
// each one to every client that subscribed to its type and did not mute it, numbered per client as
// the platform numbers them. Results of the client calls are scripted; retains, releases and
// authorisation responses are recorded for inspection.
//
// Muting: a client's muted process paths (prefix or literal) silence messages of those
// executables. Target paths (`targetPaths`) muted by prefix or literal silence a message when all
// of its target paths are muted; with target-path muting inverted, only messages with at least one
// muted target path are delivered. Messages without target paths are not affected by target muting.
//
// Response cache: a successful authorisation response given with the cache flag answers later
// messages of the same type, executable and target paths for that client without delivering them,
// until `clearCache`.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/endpoint_security/es_api.h"

namespace tarvelon::platform::endpoint_security {

class SimulatedService : public EsApi {
public:
    SimulatedService();
    // Stops delivery; messages still queued are dropped. Retained messages must be released before.
    ~SimulatedService() override;
    SimulatedService(const SimulatedService&) = delete;
    SimulatedService& operator=(const SimulatedService&) = delete;

    // ---- scripted results (the next calls return them; success by default) ----
    void setNewClientResult(es_new_client_result_t result);
    void setSubscribeResult(es_return_t result);
    void setUnsubscribeResult(es_return_t result);
    void setDeleteClientResult(es_return_t result);
    void setClearCacheResult(es_clear_cache_result_t result);
    // A result every well-formed response returns instead of success; none: success.
    void setRespondResult(std::optional<es_respond_result_t> result);

    // ---- delivery ----
    // Queues a message for delivery; returns at once. The service sets its sequence numbers.
    void post(es_message_t message);
    // Blocks until every message posted so far has been handed to the clients' handlers.
    void waitUntilDelivered();

    // ---- what happened ----
    struct Response {
        es_event_type_t eventType{};
        std::uint64_t globalSeqNum = 0;
        bool isFlags = false;          // es_respond_flags_result, else es_respond_auth_result
        std::uint32_t value = 0;       // the auth result or the authorised flags
        bool cache = false;            // the cache argument
        es_respond_result_t result{};  // what the call returned
    };
    std::vector<Response> responses() const;

    std::uint64_t retainCount() const;
    std::uint64_t releaseCount() const;
    // Releases of a message the caller did not hold (never retained, or released once too often).
    std::uint64_t overReleaseCount() const;
    // Messages that clients retained and have not yet released.
    std::size_t outstandingCount() const;
    // Messages handed to handlers, over all clients.
    std::uint64_t deliveredCount() const;
    // Authorisation messages answered from the response cache instead of being delivered.
    std::uint64_t cachedAnswerCount() const;
    std::size_t clientCount() const;
    std::set<es_event_type_t> subscriptions(const es_client_t* client) const;
    bool isTargetMutingInverted(const es_client_t* client) const;
    // The client's muted paths by kind, in the order they were muted.
    std::vector<std::pair<std::string, es_mute_path_type_t>> mutedPaths(const es_client_t* client) const;

    // ---- EsApi ----
    es_new_client_result_t newClient(es_client_t** client, es_handler_block_t handler) override;
    es_return_t subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) override;
    es_return_t unsubscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) override;
    es_return_t deleteClient(es_client_t* client) override;
    es_respond_result_t respondAuthResult(es_client_t* client, const es_message_t* message, es_auth_result_t result,
                                          bool cache) override;
    es_respond_result_t respondFlagsResult(es_client_t* client, const es_message_t* message,
                                           std::uint32_t authorizedFlags, bool cache) override;
    es_clear_cache_result_t clearCache(es_client_t* client) override;
    es_return_t mutePath(es_client_t* client, std::string_view path, es_mute_path_type_t type) override;
    es_return_t invertMuting(es_client_t* client, es_mute_inversion_type_t type) override;
    es_return_t unmuteAllTargetPaths(es_client_t* client) override;
    void retainMessage(const es_message_t* message) override;
    void releaseMessage(const es_message_t* message) override;

private:
    struct Client;
    struct Delivered;
    using CacheKey = std::tuple<es_event_type_t, std::string, std::vector<std::string>>;

    void deliveryLoop(std::stop_token stop);
    void deliver(es_message_t&& message);
    bool wants(const Client& client, const es_message_t& message, const std::vector<std::string>& targets) const;
    es_respond_result_t respond(es_client_t* client, const es_message_t* message, bool isFlags, std::uint32_t value,
                                bool cache);
    Client* find(const es_client_t* client) const;
    void dropServiceHold(const es_message_t* message);
    void recycle(std::unordered_map<const es_message_t*, std::unique_ptr<Delivered>>::iterator it);

    // Lock order: delivery, then state. Handlers run under `deliveryMutex_` only; the queue has a
    // lock of its own, so that posting never waits for a delivery in progress.
    mutable std::mutex deliveryMutex_;
    mutable std::mutex stateMutex_;
    std::mutex queueMutex_;
    std::condition_variable_any queueChanged_;
    std::condition_variable deliveredChanged_;

    // Under queueMutex_.
    std::vector<es_message_t> queue_;
    bool delivering_ = false;
    bool deliveryIdle_ = false;  // the delivery thread waits for messages

    // Under stateMutex_.
    std::vector<std::unique_ptr<Client>> clients_;
    using Live = std::unordered_map<const es_message_t*, std::unique_ptr<Delivered>>;
    static constexpr std::size_t kSpareEntries = 4096;
    Live live_;
    std::vector<Live::node_type> spare_;  // freed entries kept for reuse
    std::vector<Response> responses_;
    es_new_client_result_t newClientResult_ = ES_NEW_CLIENT_RESULT_SUCCESS;
    es_return_t subscribeResult_ = ES_RETURN_SUCCESS;
    es_return_t unsubscribeResult_ = ES_RETURN_SUCCESS;
    es_return_t deleteClientResult_ = ES_RETURN_SUCCESS;
    es_clear_cache_result_t clearCacheResult_ = ES_CLEAR_CACHE_RESULT_SUCCESS;
    std::optional<es_respond_result_t> respondResult_;
    std::uint64_t retains_ = 0;
    std::uint64_t releases_ = 0;
    std::uint64_t overReleases_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t cachedAnswers_ = 0;

    std::jthread thread_;
};

}  // namespace tarvelon::platform::endpoint_security
