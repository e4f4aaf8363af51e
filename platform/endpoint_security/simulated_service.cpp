#include "platform/endpoint_security/simulated_service.h"

#include <algorithm>
#include <exception>
#include <stop_token>

namespace tarvelon::platform::endpoint_security {

struct SimulatedService::Client {
    es_handler_block_t handler;
    std::set<es_event_type_t> subscriptions;
    std::vector<std::pair<std::string, es_mute_path_type_t>> mutes;
    bool targetMutingInverted = false;
    std::uint64_t globalSeqNum = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> seqNumByType;
    std::map<CacheKey, std::uint32_t> cache;
};

// One message handed to one client: the service holds it during the handler, the client for as
// long as it retains it; it is freed when neither does.
struct SimulatedService::Delivered {
    es_message_t message;
    const Client* client = nullptr;
    std::uint64_t clientRetains = 0;
    bool serviceHold = true;
    bool responded = false;
};

namespace {

bool isTargetType(es_mute_path_type_t type) {
    return type == ES_MUTE_PATH_TYPE_TARGET_PREFIX || type == ES_MUTE_PATH_TYPE_TARGET_LITERAL;
}

bool isPrefixType(es_mute_path_type_t type) {
    return type == ES_MUTE_PATH_TYPE_PREFIX || type == ES_MUTE_PATH_TYPE_TARGET_PREFIX;
}

bool matchesAny(const std::vector<std::pair<std::string, es_mute_path_type_t>>& mutes, bool targets,
                std::string_view path) {
    return std::any_of(mutes.begin(), mutes.end(), [&](const auto& mute) {
        if (isTargetType(mute.second) != targets) return false;
        return isPrefixType(mute.second) ? path.starts_with(mute.first) : path == mute.first;
    });
}

std::string executablePath(const es_message_t& message) {
    return std::string(message.process.executable.path.untilNul().value_or(""));
}

}  // namespace

SimulatedService::SimulatedService() : thread_([this](std::stop_token stop) { deliveryLoop(stop); }) {}

SimulatedService::~SimulatedService() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void SimulatedService::setNewClientResult(es_new_client_result_t result) {
    std::lock_guard lock(stateMutex_);
    newClientResult_ = result;
}

void SimulatedService::setSubscribeResult(es_return_t result) {
    std::lock_guard lock(stateMutex_);
    subscribeResult_ = result;
}

void SimulatedService::setUnsubscribeResult(es_return_t result) {
    std::lock_guard lock(stateMutex_);
    unsubscribeResult_ = result;
}

void SimulatedService::setDeleteClientResult(es_return_t result) {
    std::lock_guard lock(stateMutex_);
    deleteClientResult_ = result;
}

void SimulatedService::setClearCacheResult(es_clear_cache_result_t result) {
    std::lock_guard lock(stateMutex_);
    clearCacheResult_ = result;
}

void SimulatedService::setRespondResult(std::optional<es_respond_result_t> result) {
    std::lock_guard lock(stateMutex_);
    respondResult_ = result;
}

void SimulatedService::post(es_message_t message) {
    bool wake = false;
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(message));
        wake = deliveryIdle_;
    }
    // A busy delivery thread takes the message with its next batch without being woken.
    if (wake) queueChanged_.notify_one();
}

void SimulatedService::waitUntilDelivered() {
    std::unique_lock lock(queueMutex_);
    deliveredChanged_.wait(lock, [&] { return queue_.empty() && !delivering_; });
}

void SimulatedService::deliveryLoop(std::stop_token stop) {
    // Two buffers trade places: the queue keeps the capacity the last batch grew to, so a steady
    // stream of posts allocates nothing for queueing.
    std::vector<es_message_t> batch;
    std::unique_lock lock(queueMutex_);
    for (;;) {
        deliveryIdle_ = true;
        queueChanged_.wait(lock, stop, [&] { return !queue_.empty(); });
        deliveryIdle_ = false;
        if (stop.stop_requested()) return;
        // Everything queued so far, in order: one wake-up per burst, not per message.
        batch.swap(queue_);
        delivering_ = true;
        lock.unlock();
        for (auto& message : batch) {
            if (stop.stop_requested()) break;
            deliver(std::move(message));
        }
        batch.clear();
        lock.lock();
        delivering_ = false;
        deliveredChanged_.notify_all();
    }
}

bool SimulatedService::wants(const Client& client, const es_message_t& message,
                             const std::vector<std::string>& targets) const {
    if (!client.subscriptions.contains(message.event_type)) return false;
    if (matchesAny(client.mutes, false, executablePath(message))) return false;
    if (targets.empty()) return true;
    const auto muted = [&](const std::string& path) { return matchesAny(client.mutes, true, path); };
    if (client.targetMutingInverted) return std::any_of(targets.begin(), targets.end(), muted);
    return !std::all_of(targets.begin(), targets.end(), muted);
}

void SimulatedService::deliver(es_message_t&& posted) {
    std::lock_guard delivery(deliveryMutex_);
    const std::vector<std::string> targets = targetPaths(posted);
    std::vector<std::pair<Client*, const es_message_t*>> plan;
    {
        std::lock_guard lock(stateMutex_);
        std::vector<Client*> recipients;
        for (const auto& client : clients_) {
            if (!wants(*client, posted, targets)) continue;
            if (posted.action_type == ES_ACTION_TYPE_AUTH &&
                client->cache.contains(CacheKey{posted.event_type, executablePath(posted), targets})) {
                ++cachedAnswers_;
                continue;
            }
            recipients.push_back(client.get());
        }
        for (std::size_t i = 0; i < recipients.size(); ++i) {
            Client* client = recipients[i];
            // Entries freed by releases are reused here, so that the memory of messages is taken and
            // given back on this thread and not across the consumer threads.
            Live::node_type node;
            if (!spare_.empty()) {
                node = std::move(spare_.back());
                spare_.pop_back();
            } else {
                auto made = std::make_unique<Delivered>();
                const es_message_t* key = &made->message;
                node = live_.extract(live_.emplace(key, std::move(made)).first);
            }
            Delivered& entry = *node.mapped();
            // Each client gets its own copy with its own numbers; the last one takes the original.
            if (i + 1 == recipients.size()) {
                entry.message = std::move(posted);
            } else {
                entry.message = posted;
            }
            entry.client = client;
            entry.clientRetains = 0;
            entry.serviceHold = true;
            entry.responded = false;
            entry.message.global_seq_num = ++client->globalSeqNum;
            entry.message.seq_num = ++client->seqNumByType[entry.message.event_type];
            node.key() = &entry.message;
            plan.emplace_back(client, &entry.message);
            live_.insert(std::move(node));
        }
    }
    for (const auto& [client, message] : plan) {
        try {
            client->handler(reinterpret_cast<es_client_t*>(client), message);
        } catch (...) {
            // A handler that throws loses only its own message, as a crashing block would.
        }
        dropServiceHold(message);
    }
}

void SimulatedService::dropServiceHold(const es_message_t* message) {
    std::lock_guard lock(stateMutex_);
    ++delivered_;
    const auto it = live_.find(message);
    if (it == live_.end()) return;
    it->second->serviceHold = false;
    if (it->second->clientRetains == 0) recycle(it);
}

void SimulatedService::recycle(Live::iterator it) {
    auto node = live_.extract(it);
    if (spare_.size() < kSpareEntries) spare_.push_back(std::move(node));
}

SimulatedService::Client* SimulatedService::find(const es_client_t* client) const {
    for (const auto& candidate : clients_) {
        if (reinterpret_cast<const es_client_t*>(candidate.get()) == client) return candidate.get();
    }
    return nullptr;
}

es_new_client_result_t SimulatedService::newClient(es_client_t** client, es_handler_block_t handler) {
    if (client == nullptr || !handler) return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
    std::lock_guard lock(stateMutex_);
    if (newClientResult_ != ES_NEW_CLIENT_RESULT_SUCCESS) return newClientResult_;
    auto made = std::make_unique<Client>();
    made->handler = std::move(handler);
    *client = reinterpret_cast<es_client_t*>(made.get());
    clients_.push_back(std::move(made));
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_return_t SimulatedService::subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) {
    std::lock_guard lock(stateMutex_);
    Client* found = find(client);
    if (found == nullptr || (events == nullptr && count > 0)) return ES_RETURN_ERROR;
    if (subscribeResult_ != ES_RETURN_SUCCESS) return subscribeResult_;
    found->subscriptions.insert(events, events + count);
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedService::unsubscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) {
    std::lock_guard lock(stateMutex_);
    Client* found = find(client);
    if (found == nullptr || (events == nullptr && count > 0)) return ES_RETURN_ERROR;
    if (unsubscribeResult_ != ES_RETURN_SUCCESS) return unsubscribeResult_;
    for (std::uint32_t i = 0; i < count; ++i) found->subscriptions.erase(events[i]);
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedService::deleteClient(es_client_t* client) {
    std::lock_guard delivery(deliveryMutex_);
    std::lock_guard lock(stateMutex_);
    const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& candidate) {
        return reinterpret_cast<const es_client_t*>(candidate.get()) == client;
    });
    if (it == clients_.end()) return ES_RETURN_ERROR;
    if (deleteClientResult_ != ES_RETURN_SUCCESS) return deleteClientResult_;
    clients_.erase(it);
    return ES_RETURN_SUCCESS;
}

es_respond_result_t SimulatedService::respond(es_client_t* client, const es_message_t* message, bool isFlags,
                                              std::uint32_t value, bool cache) {
    std::lock_guard lock(stateMutex_);
    const auto it = live_.find(message);
    if (it == live_.end()) return ES_RESPOND_RESULT_NOT_FOUND;
    Delivered& entry = *it->second;
    Client* owner = find(client);
    es_respond_result_t result = ES_RESPOND_RESULT_SUCCESS;
    if (owner == nullptr || entry.client != owner || message->action_type != ES_ACTION_TYPE_AUTH) {
        result = ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT;
    } else if (isFlags != (message->event_type == ES_EVENT_TYPE_AUTH_OPEN)) {
        result = ES_RESPOND_RESULT_ERR_EVENT_TYPE;
    } else if (entry.responded) {
        result = ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE;
    } else {
        result = respondResult_.value_or(ES_RESPOND_RESULT_SUCCESS);
        if (result == ES_RESPOND_RESULT_SUCCESS) {
            entry.responded = true;
            if (cache) {
                owner->cache[CacheKey{message->event_type, executablePath(*message), targetPaths(*message)}] = value;
            }
        }
    }
    responses_.push_back(Response{message->event_type, message->global_seq_num, isFlags, value, cache, result});
    return result;
}

es_respond_result_t SimulatedService::respondAuthResult(es_client_t* client, const es_message_t* message,
                                                        es_auth_result_t result, bool cache) {
    return respond(client, message, false, result, cache);
}

es_respond_result_t SimulatedService::respondFlagsResult(es_client_t* client, const es_message_t* message,
                                                         std::uint32_t authorizedFlags, bool cache) {
    return respond(client, message, true, authorizedFlags, cache);
}

es_clear_cache_result_t SimulatedService::clearCache(es_client_t* client) {
    std::lock_guard lock(stateMutex_);
    if (find(client) == nullptr) return ES_CLEAR_CACHE_RESULT_ERR_INTERNAL;
    if (clearCacheResult_ != ES_CLEAR_CACHE_RESULT_SUCCESS) return clearCacheResult_;
    // The platform's cache is shared by every client.
    for (const auto& each : clients_) each->cache.clear();
    return ES_CLEAR_CACHE_RESULT_SUCCESS;
}

es_return_t SimulatedService::mutePath(es_client_t* client, std::string_view path, es_mute_path_type_t type) {
    std::lock_guard lock(stateMutex_);
    Client* found = find(client);
    if (found == nullptr || type > ES_MUTE_PATH_TYPE_TARGET_LITERAL) return ES_RETURN_ERROR;
    found->mutes.emplace_back(std::string(path), type);
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedService::invertMuting(es_client_t* client, es_mute_inversion_type_t type) {
    std::lock_guard lock(stateMutex_);
    Client* found = find(client);
    // Only target paths can be inverted here; the system inverts nothing else.
    if (found == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_RETURN_ERROR;
    found->targetMutingInverted = !found->targetMutingInverted;
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedService::unmuteAllTargetPaths(es_client_t* client) {
    std::lock_guard lock(stateMutex_);
    Client* found = find(client);
    if (found == nullptr) return ES_RETURN_ERROR;
    std::erase_if(found->mutes, [](const auto& mute) { return isTargetType(mute.second); });
    return ES_RETURN_SUCCESS;
}

void SimulatedService::retainMessage(const es_message_t* message) {
    std::lock_guard lock(stateMutex_);
    ++retains_;
    const auto it = live_.find(message);
    if (it == live_.end()) {
        ++overReleases_;  // a message already freed: its retain is as wrong as a second release
        return;
    }
    ++it->second->clientRetains;
}

void SimulatedService::releaseMessage(const es_message_t* message) {
    std::lock_guard lock(stateMutex_);
    ++releases_;
    const auto it = live_.find(message);
    if (it == live_.end() || it->second->clientRetains == 0) {
        ++overReleases_;
        return;
    }
    if (--it->second->clientRetains == 0 && !it->second->serviceHold) recycle(it);
}

std::vector<SimulatedService::Response> SimulatedService::responses() const {
    std::lock_guard lock(stateMutex_);
    return responses_;
}

std::uint64_t SimulatedService::retainCount() const {
    std::lock_guard lock(stateMutex_);
    return retains_;
}

std::uint64_t SimulatedService::releaseCount() const {
    std::lock_guard lock(stateMutex_);
    return releases_;
}

std::uint64_t SimulatedService::overReleaseCount() const {
    std::lock_guard lock(stateMutex_);
    return overReleases_;
}

std::size_t SimulatedService::outstandingCount() const {
    std::lock_guard lock(stateMutex_);
    return static_cast<std::size_t>(
        std::count_if(live_.begin(), live_.end(), [](const auto& entry) { return entry.second->clientRetains > 0; }));
}

std::uint64_t SimulatedService::deliveredCount() const {
    std::lock_guard lock(stateMutex_);
    return delivered_;
}

std::uint64_t SimulatedService::cachedAnswerCount() const {
    std::lock_guard lock(stateMutex_);
    return cachedAnswers_;
}

std::size_t SimulatedService::clientCount() const {
    std::lock_guard lock(stateMutex_);
    return clients_.size();
}

std::set<es_event_type_t> SimulatedService::subscriptions(const es_client_t* client) const {
    std::lock_guard lock(stateMutex_);
    const Client* found = find(client);
    return found ? found->subscriptions : std::set<es_event_type_t>{};
}

bool SimulatedService::isTargetMutingInverted(const es_client_t* client) const {
    std::lock_guard lock(stateMutex_);
    const Client* found = find(client);
    return found != nullptr && found->targetMutingInverted;
}

std::vector<std::pair<std::string, es_mute_path_type_t>> SimulatedService::mutedPaths(const es_client_t* client) const {
    std::lock_guard lock(stateMutex_);
    const Client* found = find(client);
    return found ? found->mutes : std::vector<std::pair<std::string, es_mute_path_type_t>>{};
}

}  // namespace tarvelon::platform::endpoint_security
