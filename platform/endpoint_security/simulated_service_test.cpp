#include "platform/endpoint_security/simulated_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tarvelon::platform::endpoint_security {
namespace {

es_message_t openMessage(const std::string& path, const std::string& executable = "/usr/bin/cat") {
    es_message_t message;
    message.action_type = ES_ACTION_TYPE_AUTH;
    message.event_type = ES_EVENT_TYPE_AUTH_OPEN;
    message.process.executable.path = es_string_token_t::text(executable);
    es_event_open_t open;
    open.file.path = es_string_token_t::text(path);
    message.event = open;
    return message;
}

es_message_t notifyMessage(es_event_type_t type) {
    es_message_t message;
    message.event_type = type;
    message.process.executable.path = es_string_token_t::text("/bin/sh");
    if (type == ES_EVENT_TYPE_NOTIFY_EXIT) message.event = es_event_exit_t{};
    return message;
}

// A client whose handler keeps every message retained until the test releases them.
struct Recorder {
    SimulatedService& service;
    es_client_t* client = nullptr;
    std::mutex mutex;
    std::vector<RetainedMessage> messages;

    explicit Recorder(SimulatedService& s) : service(s) {
        EXPECT_EQ(service.newClient(&client,
                                    [this](es_client_t*, const es_message_t* message) {
                                        std::lock_guard lock(mutex);
                                        messages.push_back(RetainedMessage::retain(service, message));
                                    }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
    }
    void subscribe(std::vector<es_event_type_t> types) {
        EXPECT_EQ(service.subscribe(client, types.data(), static_cast<std::uint32_t>(types.size())), ES_RETURN_SUCCESS);
    }
    std::vector<std::string> openedPaths() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& m : messages) out.emplace_back(*m->eventAs<es_event_open_t>().file.path.data);
        return out;
    }
};

TEST(SimulatedService, DeliversSubscribedTypesNumberedPerClient) {
    SimulatedService service;
    Recorder a(service);
    Recorder b(service);
    a.subscribe({ES_EVENT_TYPE_NOTIFY_EXEC, ES_EVENT_TYPE_NOTIFY_EXIT});
    b.subscribe({ES_EVENT_TYPE_NOTIFY_EXIT});
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXEC));
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_FORK));
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
    service.waitUntilDelivered();

    ASSERT_EQ(a.messages.size(), 3u);
    EXPECT_EQ(a.messages[0]->event_type, ES_EVENT_TYPE_NOTIFY_EXEC);
    EXPECT_EQ(a.messages[2]->global_seq_num, 3u);
    EXPECT_EQ(a.messages[2]->seq_num, 2u);  // the second exit of this client
    ASSERT_EQ(b.messages.size(), 2u);
    EXPECT_EQ(b.messages[1]->global_seq_num, 2u);
    EXPECT_EQ(service.retainCount(), 5u);
    EXPECT_EQ(service.outstandingCount(), 5u);

    a.messages.clear();
    b.messages.clear();
    EXPECT_EQ(service.releaseCount(), 5u);
    EXPECT_EQ(service.outstandingCount(), 0u);
    EXPECT_EQ(service.overReleaseCount(), 0u);

    std::vector<es_event_type_t> exitOnly{ES_EVENT_TYPE_NOTIFY_EXIT};
    EXPECT_EQ(service.unsubscribe(a.client, exitOnly.data(), 1), ES_RETURN_SUCCESS);
    EXPECT_EQ(service.deleteClient(b.client), ES_RETURN_SUCCESS);
    EXPECT_EQ(service.deleteClient(b.client), ES_RETURN_ERROR);
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
    service.waitUntilDelivered();
    EXPECT_TRUE(a.messages.empty());
    EXPECT_TRUE(b.messages.empty());
    EXPECT_EQ(service.clientCount(), 1u);
}

TEST(SimulatedService, ScriptedResults) {
    SimulatedService service;
    es_client_t* client = nullptr;
    const auto ignore = [](es_client_t*, const es_message_t*) {};
    service.setNewClientResult(ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(service.newClient(&client, ignore), ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    EXPECT_EQ(service.clientCount(), 0u);
    service.setNewClientResult(ES_NEW_CLIENT_RESULT_SUCCESS);
    ASSERT_EQ(service.newClient(&client, ignore), ES_NEW_CLIENT_RESULT_SUCCESS);

    const es_event_type_t exec = ES_EVENT_TYPE_NOTIFY_EXEC;
    service.setSubscribeResult(ES_RETURN_ERROR);
    EXPECT_EQ(service.subscribe(client, &exec, 1), ES_RETURN_ERROR);
    EXPECT_TRUE(service.subscriptions(client).empty());
    service.setDeleteClientResult(ES_RETURN_ERROR);
    EXPECT_EQ(service.deleteClient(client), ES_RETURN_ERROR);
    EXPECT_EQ(service.clientCount(), 1u);
    service.setClearCacheResult(ES_CLEAR_CACHE_RESULT_ERR_THROTTLE);
    EXPECT_EQ(service.clearCache(client), ES_CLEAR_CACHE_RESULT_ERR_THROTTLE);
}

TEST(SimulatedService, InvertedTargetMutingDeliversOnlyMutedTargets) {
    SimulatedService service;
    Recorder guard(service);
    guard.subscribe({ES_EVENT_TYPE_AUTH_OPEN});
    EXPECT_EQ(service.invertMuting(guard.client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
    EXPECT_EQ(service.mutePath(guard.client, "/Applications/Tarvelon.app", ES_MUTE_PATH_TYPE_TARGET_PREFIX),
              ES_RETURN_SUCCESS);
    EXPECT_EQ(service.mutePath(guard.client, "/Library/LaunchDaemons/com.tarvelon.daemon.plist",
                               ES_MUTE_PATH_TYPE_TARGET_LITERAL),
              ES_RETURN_SUCCESS);
    for (const char* path :
         {"/Applications/Tarvelon.app/Contents/Info.plist", "/Applications/Other.app",
          "/Library/LaunchDaemons/com.tarvelon.daemon.plist", "/Library/LaunchDaemons/com.tarvelon.daemon.plist.bak"}) {
        service.post(openMessage(path));
    }
    service.waitUntilDelivered();
    EXPECT_EQ(guard.openedPaths(), (std::vector<std::string>{"/Applications/Tarvelon.app/Contents/Info.plist",
                                                             "/Library/LaunchDaemons/com.tarvelon.daemon.plist"}));

    // Not inverted, the same mutes silence those targets instead; process paths mute by executable.
    SimulatedService plain;
    Recorder other(plain);
    other.subscribe({ES_EVENT_TYPE_AUTH_OPEN});
    plain.mutePath(other.client, "/tmp/quiet", ES_MUTE_PATH_TYPE_TARGET_PREFIX);
    plain.mutePath(other.client, "/usr/bin/noisy", ES_MUTE_PATH_TYPE_LITERAL);
    plain.post(openMessage("/tmp/quiet/a"));
    plain.post(openMessage("/tmp/loud"));
    plain.post(openMessage("/tmp/loud", "/usr/bin/noisy"));
    plain.waitUntilDelivered();
    EXPECT_EQ(other.openedPaths(), (std::vector<std::string>{"/tmp/loud"}));
    EXPECT_EQ(plain.unmuteAllTargetPaths(other.client), ES_RETURN_SUCCESS);
    EXPECT_EQ(plain.mutedPaths(other.client).size(), 1u);
}

TEST(SimulatedService, RecordsResponsesAndModelsTheCache) {
    SimulatedService service;
    Recorder guard(service);
    guard.subscribe({ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_NOTIFY_EXIT});
    service.post(openMessage("/secret"));
    es_message_t unlink;
    unlink.action_type = ES_ACTION_TYPE_AUTH;
    unlink.event_type = ES_EVENT_TYPE_AUTH_UNLINK;
    es_event_unlink_t target;
    target.target.path = es_string_token_t::text("/secret");
    unlink.event = target;
    service.post(unlink);
    service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
    service.waitUntilDelivered();
    ASSERT_EQ(guard.messages.size(), 3u);

    const es_message_t* open = guard.messages[0].get();
    EXPECT_EQ(service.respondAuthResult(guard.client, open, ES_AUTH_RESULT_ALLOW, true),
              ES_RESPOND_RESULT_ERR_EVENT_TYPE);
    EXPECT_EQ(service.respondFlagsResult(guard.client, open, 0xfffffff5, true), ES_RESPOND_RESULT_SUCCESS);
    EXPECT_EQ(service.respondFlagsResult(guard.client, open, 0, true), ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE);
    service.setRespondResult(ES_RESPOND_RESULT_ERR_INTERNAL);
    EXPECT_EQ(service.respondAuthResult(guard.client, guard.messages[1].get(), ES_AUTH_RESULT_DENY, false),
              ES_RESPOND_RESULT_ERR_INTERNAL);
    service.setRespondResult(std::nullopt);
    EXPECT_EQ(service.respondAuthResult(guard.client, guard.messages[2].get(), ES_AUTH_RESULT_DENY, false),
              ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT);

    const auto responses = service.responses();
    ASSERT_EQ(responses.size(), 5u);
    EXPECT_TRUE(responses[1].isFlags);
    EXPECT_EQ(responses[1].value, 0xfffffff5u);
    EXPECT_TRUE(responses[1].cache);
    EXPECT_EQ(responses[1].globalSeqNum, 1u);

    // The cached answer keeps the same open from the client until the cache is cleared.
    service.post(openMessage("/secret"));
    service.post(openMessage("/secret", "/usr/bin/vi"));
    service.waitUntilDelivered();
    EXPECT_EQ(service.cachedAnswerCount(), 1u);
    EXPECT_EQ(guard.messages.size(), 4u);
    EXPECT_EQ(service.clearCache(guard.client), ES_CLEAR_CACHE_RESULT_SUCCESS);
    service.post(openMessage("/secret"));
    service.waitUntilDelivered();
    EXPECT_EQ(guard.messages.size(), 5u);
}

TEST(SimulatedService, RetainedMessagesAreReleasedExactlyOnce) {
    SimulatedService service;
    Recorder recorder(service);
    recorder.subscribe({ES_EVENT_TYPE_NOTIFY_EXIT});
    for (int i = 0; i < 3; ++i) service.post(notifyMessage(ES_EVENT_TYPE_NOTIFY_EXIT));
    service.waitUntilDelivered();
    ASSERT_EQ(recorder.messages.size(), 3u);

    RetainedMessage moved = std::move(recorder.messages[0]);
    EXPECT_FALSE(recorder.messages[0]);
    moved.release();
    moved.release();
    EXPECT_EQ(service.releaseCount(), 1u);
    RetainedMessage target = std::move(recorder.messages[1]);
    target = std::move(recorder.messages[2]);  // releases what it held first
    EXPECT_EQ(service.releaseCount(), 2u);
    EXPECT_EQ(service.outstandingCount(), 1u);

    const es_message_t* raw = target.get();
    target.release();
    service.releaseMessage(raw);  // once too often
    EXPECT_EQ(service.overReleaseCount(), 1u);
    EXPECT_EQ(service.outstandingCount(), 0u);
}

}  // namespace
}  // namespace tarvelon::platform::endpoint_security
