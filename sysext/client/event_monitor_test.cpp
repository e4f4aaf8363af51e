#include "sysext/client/event_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/endpoint_security/replay.h"
#include "platform/endpoint_security/simulated_service.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
using common::UpdateConfigError;
using common::UpdateConfigFailure;

es::es_message_t exitMessage(int stat = 0) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXIT;
    message.event = es::es_event_exit_t{stat};
    return message;
}

// Records the global sequence numbers it sees and releases each message at once. Optionally holds
// the first message until `open()`, to let the queue fill behind it; optionally throws.
class Recorder : public EventProcessing {
public:
    void start() override {
        std::lock_guard lock(mutex_);
        ++starts;
    }

    void process(es::RetainedMessage message) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !gated_; });
        sequence.push_back(message->global_seq_num);
        const bool fail = throwOnOdd && message->global_seq_num % 2 == 1;
        changed_.notify_all();
        lock.unlock();
        if (fail) throw std::runtime_error("cannot handle this one");
        message.release();
    }

    void runHandled() override {
        std::lock_guard lock(mutex_);
        runEnds.push_back(sequence.size());
    }

    void gate() {
        std::lock_guard lock(mutex_);
        gated_ = true;
    }
    void open() {
        std::lock_guard lock(mutex_);
        gated_ = false;
        changed_.notify_all();
    }
    std::vector<std::uint64_t> seen() {
        std::lock_guard lock(mutex_);
        return sequence;
    }

    int starts = 0;
    bool throwOnOdd = false;
    std::vector<std::uint64_t> sequence;
    // How many messages had been handed over at the end of each run.
    std::vector<std::size_t> runEnds;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool gated_ = false;
};

UpdateConfigError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const UpdateConfigFailure& failure) {
        return failure.value();
    }
    ADD_FAILURE() << "no UpdateConfigFailure thrown";
    return UpdateConfigError::unknown;
}

const std::vector<es::es_event_type_t> kTypes{es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_NOTIFY_EXIT};

TEST(EventMonitor, ABurstReachesTheProcessorInOrderAndEveryMessageIsReleasedOnce) {
    es::SimulatedService service;
    auto recorder = std::make_shared<Recorder>();
    auto monitor = std::make_unique<EventMonitor<Recorder>>(service, recorder, kTypes);
    EXPECT_EQ(&monitor->processor(), recorder.get());
    EXPECT_EQ(service.subscriptions(monitor->esClient()),
              (std::set<es::es_event_type_t>(kTypes.begin(), kTypes.end())));

    constexpr std::uint64_t kCount = 100'000;
    recorder->gate();  // the whole burst queues up behind the first message
    for (std::uint64_t i = 0; i < kCount; ++i) service.post(exitMessage());
    service.waitUntilDelivered();
    recorder->open();
    monitor->deleteClient();
    monitor->eventHandler().finishStream();
    monitor.reset();  // waits for the consumer to drain the stream

    const auto seen = recorder->seen();
    ASSERT_EQ(seen.size(), kCount);
    for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(seen[i], i + 1);
    EXPECT_EQ(recorder->starts, 1);
    // The queued burst was handed over as few runs, each ended with one call; the last one ended
    // after the last message.
    ASSERT_FALSE(recorder->runEnds.empty());
    EXPECT_LT(recorder->runEnds.size(), 10u);
    EXPECT_EQ(recorder->runEnds.back(), kCount);
    EXPECT_EQ(service.retainCount(), kCount);
    EXPECT_EQ(service.releaseCount(), kCount);
    EXPECT_EQ(service.overReleaseCount(), 0u);
    EXPECT_EQ(service.outstandingCount(), 0u);
}

TEST(EventMonitor, NewClientResultsMapToErrorsAndLogLines) {
    struct Case {
        es::es_new_client_result_t result;
        UpdateConfigError error;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {es::ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT,
         UpdateConfigError::invalidArguments,
         {"Creating new ES client", "Invalid arguments when creating ES client"}},
        {es::ES_NEW_CLIENT_RESULT_ERR_INTERNAL,
         UpdateConfigError::internalError,
         {"Creating new ES client", "ES client encountered an internal error"}},
        {es::ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED,
         UpdateConfigError::needsEntitlement,
         {"Creating new ES client", "Initializing ES failed because no entitlement"}},
        {es::ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED,
         UpdateConfigError::needsFullDiskAccess,
         {"Creating new ES client"}},
        {es::ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED,
         UpdateConfigError::notPrivileged,
         {"Creating new ES client", "ES client not running as root"}},
        {es::ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS,
         UpdateConfigError::unknown,
         {"Creating new ES client", "Unknown error for ES client"}},
        {static_cast<es::es_new_client_result_t>(99),
         UpdateConfigError::unknown,
         {"Creating new ES client", "Unknown error for ES client"}},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        es::SimulatedService service;
        service.setNewClientResult(c.result);
        EXPECT_EQ(errorOf([&] {
                      EventMonitor<DummyEventProcessor>(service, std::make_shared<DummyEventProcessor>(), kTypes);
                  }),
                  c.error)
            << c.result;
        EXPECT_EQ(logs.messages("event-monitor"), c.lines) << c.result;
        EXPECT_EQ(service.clientCount(), 0u);
    }

    testing::LogCapture logs;
    es::SimulatedService service;
    EventMonitor<DummyEventProcessor> monitor(service, std::make_shared<DummyEventProcessor>(), kTypes);
    EXPECT_EQ(logs.messages("event-monitor"),
              (std::vector<std::string>{"Creating new ES client", "Initializing ES client succeeded!"}));
    EXPECT_EQ(errorOf([&] { monitor.createClient(); }), UpdateConfigError::clientAlreadyExists);
    EXPECT_EQ(logs.messages("event-monitor").back(), "Attempted to create ES client but one already exists");
    EXPECT_EQ(service.clientCount(), 1u);
}

TEST(EventMonitor, AFailedSubscriptionDeletesTheClient) {
    testing::LogCapture logs;
    es::SimulatedService service;
    service.setSubscribeResult(es::ES_RETURN_ERROR);
    auto recorder = std::make_shared<Recorder>();
    EXPECT_EQ(errorOf([&] { EventMonitor<Recorder>(service, recorder, kTypes); }),
              UpdateConfigError::unableToSubscribe);
    EXPECT_EQ(service.clientCount(), 0u);
    EXPECT_EQ(logs.messages("event-monitor").back(), "Subscribing to ES events failed: error code was 1");

    // A monitor that stays in place after its subscription failed has no client.
    service.setSubscribeResult(es::ES_RETURN_SUCCESS);
    EventMonitor<Recorder> monitor(service, recorder, kTypes);
    service.setSubscribeResult(es::ES_RETURN_ERROR);
    EXPECT_EQ(errorOf([&] { monitor.subscribe({es::ES_EVENT_TYPE_NOTIFY_CREATE}); }),
              UpdateConfigError::unableToSubscribe);
    EXPECT_EQ(monitor.esClient(), nullptr);
    EXPECT_EQ(service.clientCount(), 0u);
    EXPECT_EQ(errorOf([&] { monitor.subscribe({es::ES_EVENT_TYPE_NOTIFY_CREATE}); }),
              UpdateConfigError::clientNotInitialized);
    EXPECT_NO_THROW(monitor.unsubscribe(kTypes));
}

TEST(EventMonitor, SubscriptionChangesAndDeletion) {
    testing::LogCapture logs;
    es::SimulatedService service;
    EventMonitor<DummyEventProcessor> monitor(service, std::make_shared<DummyEventProcessor>(), kTypes);
    es::es_client_t* client = monitor.esClient();
    monitor.subscribe({es::ES_EVENT_TYPE_NOTIFY_CREATE});
    EXPECT_EQ(monitor.monitoredEventTypes().size(), 3u);
    monitor.unsubscribe({es::ES_EVENT_TYPE_NOTIFY_CREATE});
    EXPECT_EQ(service.subscriptions(client).size(), 2u);
    EXPECT_FALSE(monitor.monitoredEventTypes().contains(es::ES_EVENT_TYPE_NOTIFY_CREATE));

    service.setUnsubscribeResult(es::ES_RETURN_ERROR);
    EXPECT_EQ(errorOf([&] { monitor.unsubscribe(kTypes); }), UpdateConfigError::unknown);
    EXPECT_EQ(logs.messages("event-monitor").back(), "Unable to unsubscribe from ES events: result was 1");
    EXPECT_EQ(errorOf([&] { monitor.deleteClient(); }), UpdateConfigError::unknown);
    EXPECT_EQ(monitor.esClient(), client);  // the client stays for the next attempt
    service.setUnsubscribeResult(es::ES_RETURN_SUCCESS);
    service.setDeleteClientResult(es::ES_RETURN_ERROR);
    EXPECT_EQ(errorOf([&] { monitor.deleteClient(); }), UpdateConfigError::unknown);
    EXPECT_EQ(logs.messages("event-monitor").back(), "Unable to delete ES client: result was 1");
    EXPECT_EQ(monitor.esClient(), client);

    service.setDeleteClientResult(es::ES_RETURN_SUCCESS);
    const auto before = logs.messages("event-monitor").size();
    monitor.deleteClient();
    const auto lines = logs.messages("event-monitor");
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
        (std::vector<std::string>{"Unsubscribing from ES events", "Deleting client", "Successfully unsubscribed"}));
    EXPECT_EQ(service.clientCount(), 0u);
    EXPECT_EQ(errorOf([&] { monitor.deleteClient(); }), UpdateConfigError::clientNotInitialized);
    EXPECT_EQ(logs.messages("event-monitor").back(),
              "Attempted to unsubscribe from ES events but we are not subscribed");
}

TEST(EventMonitor, ClientSetupRunsBeforeTheSubscription) {
    es::SimulatedService service;
    auto recorder = std::make_shared<Recorder>();
    std::size_t subscribedDuringSetup = 99;
    EventMonitor<Recorder> monitor(service, recorder, {es::ES_EVENT_TYPE_AUTH_OPEN},
                                   [&](es::es_client_t* client, Recorder& processor) {
                                       EXPECT_EQ(&processor, recorder.get());
                                       subscribedDuringSetup = service.subscriptions(client).size();
                                       service.invertMuting(client, es::ES_MUTE_INVERSION_TYPE_TARGET_PATH);
                                       service.mutePath(client, "/guarded", es::ES_MUTE_PATH_TYPE_TARGET_PREFIX);
                                   });
    EXPECT_EQ(subscribedDuringSetup, 0u);
    EXPECT_TRUE(service.isTargetMutingInverted(monitor.esClient()));
    for (const char* path : {"/guarded/a", "/elsewhere"}) {
        es::es_message_t open;
        open.action_type = es::ES_ACTION_TYPE_AUTH;
        open.event_type = es::ES_EVENT_TYPE_AUTH_OPEN;
        es::es_event_open_t event;
        event.file.path = es::es_string_token_t::text(path);
        open.event = event;
        service.post(open);
    }
    service.waitUntilDelivered();
    EXPECT_EQ(service.deliveredCount(), 1u);
}

TEST(EventMonitor, FinishingTheStreamDrainsWhatIsQueuedAndDropsTheRest) {
    testing::LogCapture logs;
    es::SimulatedService service;
    auto recorder = std::make_shared<Recorder>();
    auto monitor = std::make_unique<EventMonitor<Recorder>>(service, recorder, kTypes);
    recorder->gate();
    for (int i = 0; i < 5; ++i) service.post(exitMessage());
    service.waitUntilDelivered();
    monitor->eventHandler().finishStream();
    for (int i = 0; i < 3; ++i) service.post(exitMessage());
    service.waitUntilDelivered();
    EXPECT_EQ(service.retainCount(), 5u);  // the late ones were never retained
    recorder->open();
    monitor.reset();
    EXPECT_EQ(recorder->seen(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(service.outstandingCount(), 0u);
    EXPECT_EQ(service.releaseCount(), 5u);
}

TEST(EventMonitor, AThrowingProcessorStillReleasesEachMessageOnce) {
    testing::LogCapture logs;
    es::SimulatedService service;
    auto recorder = std::make_shared<Recorder>();
    recorder->throwOnOdd = true;
    auto monitor = std::make_unique<EventMonitor<Recorder>>(service, recorder, kTypes);
    for (int i = 0; i < 6; ++i) service.post(exitMessage());
    service.waitUntilDelivered();
    monitor.reset();
    EXPECT_EQ(recorder->seen().size(), 6u);
    EXPECT_EQ(service.releaseCount(), 6u);
    EXPECT_EQ(service.overReleaseCount(), 0u);
    EXPECT_EQ(service.outstandingCount(), 0u);
    EXPECT_TRUE(logs.contains("Event processor failed on msg: gseqno 3: cannot handle this one"));
}

TEST(EventMonitor, ReplayedMessagesTakeTheSamePath) {
    testing::TempRoot root;
    testing::LogCapture logs;
    es::SimulatedService service;
    auto recorder = std::make_shared<Recorder>();
    auto monitor = std::make_unique<EventMonitor<Recorder>>(service, recorder, kTypes);
    const std::string process =
        R"("process":{"audit_token":{"pid":7,"pidVersion":1,"asid":0,"ruid":0,"euid":0,"auid":0,"rgid":0,"egid":0}})";
    const std::string path =
        root.writeFile("/events.jsonl", "{\"event_type\":15," + process + "}\n{\"event_type\":9,\n{\"event_type\":9," +
                                            process + "}\n{\"event_type\":11," + process + "}\n");
    const auto result = es::replayFile(path, service);
    service.waitUntilDelivered();
    monitor.reset();
    EXPECT_EQ(result.played, 3u);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_TRUE(result.errors[0].starts_with("line 2: ")) << result.errors[0];
    EXPECT_EQ(recorder->seen(), (std::vector<std::uint64_t>{1, 2}));  // the fork is not subscribed
    EXPECT_EQ(service.outstandingCount(), 0u);
}

TEST(EventHandler, MessagesBeforeTheStreamExistsAreDroppedUnretained) {
    testing::LogCapture logs;
    es::SimulatedService service;
    EventHandler handler(service, std::make_shared<DummyEventProcessor>());
    const es::es_message_t message = exitMessage();
    handler.enqueue(&message);
    EXPECT_EQ(service.retainCount(), 0u);
    EXPECT_EQ(logs.messages("event-handler"),
              (std::vector<std::string>{"Received ES message but event stream is not set up yet, dropping message"}));
}

TEST(DummyEventProcessor, ReleasesEveryMessage) {
    es::SimulatedService service;
    auto monitor =
        std::make_unique<EventMonitor<DummyEventProcessor>>(service, std::make_shared<DummyEventProcessor>(), kTypes);
    for (int i = 0; i < 50; ++i) service.post(exitMessage(i));
    service.waitUntilDelivered();
    monitor.reset();  // deletes the client, then drains
    EXPECT_EQ(service.retainCount(), 50u);
    EXPECT_EQ(service.releaseCount(), 50u);
    EXPECT_EQ(service.outstandingCount(), 0u);
}

}  // namespace
}  // namespace tarvelon::sysext
