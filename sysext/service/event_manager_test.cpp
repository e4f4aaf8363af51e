#include "sysext/service/event_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint_security/simulated_service.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_monitor.h"
#include "sysext/process/process_test_support.h"
#include "sysext/support/utility_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
using platform::foundation::Date;
using platform::security::AuditToken;
using namespace test_support;

constexpr auto kDeadline = std::chrono::seconds(60);
const auto kUnknownType = static_cast<es::es_event_type_t>(10);

const std::vector<es::es_event_type_t> kTypes = {
    es::ES_EVENT_TYPE_NOTIFY_EXEC,
    es::ES_EVENT_TYPE_NOTIFY_FORK,
    es::ES_EVENT_TYPE_NOTIFY_EXIT,
    es::ES_EVENT_TYPE_NOTIFY_CREATE,
    es::ES_EVENT_TYPE_NOTIFY_PTY_GRANT,
    es::ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN,
    kUnknownType,
};

es::es_process_t processOf(const AuditToken& self, const AuditToken& parent, const std::string& path) {
    es::es_process_t process;
    process.audit_token = self;
    process.parent_audit_token = parent;
    process.executable.path = es::es_string_token_t::text(path);
    return process;
}

es::es_message_t execMessage(const AuditToken& acting, const AuditToken& parent, const AuditToken& target,
                             const std::string& path, std::vector<std::string> args) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXEC;
    message.process = processOf(acting, parent, "/bin/zsh");
    es::es_event_exec_t exec;
    exec.target = processOf(target, parent, path);
    for (auto& arg : args) exec.args.push_back(es::es_string_token_t::text(std::move(arg)));
    exec.cwd.path = es::es_string_token_t::text("/");
    message.event = std::move(exec);
    return message;
}

es::es_message_t simpleMessage(es::es_event_type_t type, const AuditToken& acting, es::es_events_t event) {
    es::es_message_t message;
    message.event_type = type;
    message.process = processOf(acting, token(1), "/usr/bin/acting");
    message.event = std::move(event);
    return message;
}

es::es_message_t loginMessage(const std::string& user) {
    es::es_event_login_login_t login;
    login.success = true;
    login.username = es::es_string_token_t::text(user);
    return simpleMessage(es::ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN, token(1), login);
}

es::es_message_t createMessage(const AuditToken& acting, const std::string& path) {
    es::es_event_create_t create;
    create.destination.existing_file.path = es::es_string_token_t::text(path);
    return simpleMessage(es::ES_EVENT_TYPE_NOTIFY_CREATE, acting, create);
}

class NoUsers : public UsernameFetching {
public:
    std::optional<std::string> lookUpUsername(std::uint32_t uid) override {
        return uid == 501 ? std::optional<std::string>("ada") : std::nullopt;
    }
};

// Holds hashing jobs until the test lets them go, so that an export can be caught waiting; then
// runs them, and every later job, on a worker thread.
class HeldQueue : public WorkQueue {
public:
    void post(Work work) override {
        std::lock_guard lock(mutex_);
        if (!held_) {
            worker_.post(std::move(work));
            return;
        }
        jobs_.push_back(std::move(work));
        changed_.notify_all();
    }
    void waitForJobs(std::size_t count) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(changed_.wait_for(lock, kDeadline, [&] { return jobs_.size() >= count; }));
    }
    void runAll() {
        std::lock_guard lock(mutex_);
        held_ = false;
        for (auto& job : jobs_) worker_.post(std::move(job));
        jobs_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    std::deque<Work> jobs_;
    SerialWorker worker_;
};

class EventManagerTest : public ::testing::Test {
protected:
    EventManagerTest() {
        EventManager::Collaborators collaborators;
        collaborators.processFilter = &filter;
        collaborators.userDirectory = std::make_shared<UserDirectory>(std::make_shared<NoUsers>(), 60.0);
        collaborators.fileHasher = &hasher;
        collaborators.machOParser = &parser;
        collaborators.metrics =
            std::make_shared<EventMetrics>(std::make_shared<ResourceMonitor>(), platform::foundation::systemClock());
        manager = std::make_shared<EventManager>(std::move(collaborators));
        manager->setOnMessageProcessed([this](es::RetainedMessage& message) {
            message.release();
            std::lock_guard lock(mutex);
            ++handled;
            handledChanged.notify_all();
        });
    }
    ~EventManagerTest() override {
        monitor.reset();
        heldQueue->runAll();
    }

    void startMonitor() { monitor = std::make_unique<EventMonitor<EventManager>>(service, manager, kTypes); }

    // Posts the messages and waits until the manager has given back all of them and has started
    // the enrichment of their records.
    void deliver(std::vector<es::es_message_t> messages) {
        std::size_t expected = 0;
        {
            std::lock_guard lock(mutex);
            expected = handled + messages.size();
        }
        for (auto& message : messages) service.post(std::move(message));
        waitForHandled(expected);
        manager->waitForBackgroundWork();
    }
    void waitForHandled(std::size_t expected) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(handledChanged.wait_for(lock, kDeadline, [&] { return handled >= expected; }));
    }

    std::string executable(const std::string& name, const std::string& content =
                                                        "\x7f"
                                                        "ELF tool") {
        return root.writeFile("/bin/" + name, content);
    }

    testing::TempRoot root;
    ProcessInfoScope processInfo;
    testing::LogCapture logs;
    ProcessFilter filter;
    std::shared_ptr<HeldQueue> heldQueue = std::make_shared<HeldQueue>();
    FileHasher hasher{heldQueue};
    MachOParser parser;
    es::SimulatedService service;
    std::shared_ptr<EventManager> manager;
    std::unique_ptr<EventMonitor<EventManager>> monitor;
    std::mutex mutex;
    std::condition_variable handledChanged;
    std::size_t handled = 0;
};

TEST_F(EventManagerTest, ExecForkExitAndUnknownTypesQueueCountAndRelease) {
    heldQueue->runAll();
    startMonitor();
    const auto tool = executable("tool");
    deliver({
        execMessage(token(10), token(1), token(10, 2), tool, {"tool", "-x"}),
        simpleMessage(es::ES_EVENT_TYPE_NOTIFY_FORK, token(10, 2),
                      es::es_event_fork_t{processOf(token(11), token(10, 2), tool)}),
        simpleMessage(es::ES_EVENT_TYPE_NOTIFY_EXIT, token(10, 2), es::es_event_exit_t{0}),
        simpleMessage(kUnknownType, token(10, 2), std::monostate{}),
    });

    // Only the exec is queued; exec and exit are timed, fork and the unknown type are not.
    EXPECT_EQ(manager->queuedEventCount(), 1u);
    EXPECT_EQ(manager->eventsProcessed(), 2u);
    EXPECT_EQ(manager->processingSampleCount(), 2u);
    EXPECT_EQ(manager->startedProcessCount(), 1u);
    EXPECT_TRUE(logs.contains("Dropping message of unknown event type 10"));
    EXPECT_EQ(service.outstandingCount(), 0u);
    EXPECT_EQ(service.releaseCount(), 4u);
    EXPECT_EQ(service.overReleaseCount(), 0u);

    // The exported record was completed: digests of the file, the user block, and its exit.
    auto [events, stats] = manager->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto& record = events[0]->contents.process();
    std::lock_guard lock(record->mutex());
    EXPECT_TRUE(record->digests != nullptr);
    ASSERT_TRUE(record->executingUser.has_value());
    EXPECT_TRUE(record->endTime.has_value());
    EXPECT_EQ(stats.analysis.eventsProcessed, 2u);
}

TEST_F(EventManagerTest, IdenticalRunsFoldIntoOneEnvelope) {
    heldQueue->runAll();
    startMonitor();
    const auto tool = executable("tool");
    std::vector<es::es_message_t> messages;
    for (int i = 0; i < 3; ++i) {
        messages.push_back(execMessage(token(20 + i), token(2), token(20 + i, 2), tool, {"tool", "--run"}));
    }
    // The same command under another parent stays a run of its own.
    messages.push_back(execMessage(token(30), token(3), token(30, 2), tool, {"tool", "--run"}));
    deliver(std::move(messages));

    auto [events, stats] = manager->takeEvents();
    ASSERT_EQ(events.size(), 2u);
    const auto json = events[0]->contents.process()->jsonText();
    EXPECT_THAT(json, ::testing::HasSubstr("\"rep_count\":4"));
    EXPECT_THAT(json, ::testing::HasSubstr("\"run_count\":3"));
    EXPECT_THAT(events[1]->contents.process()->jsonText(), ::testing::HasSubstr("\"run_count\":1"));
    std::lock_guard lock(events[0]->contents.process()->mutex());
    const auto& runs = events[0]->contents.process()->identicalProcesses;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].pid, 21);
    EXPECT_EQ(runs[1].pid, 22);
}

TEST_F(EventManagerTest, TheEleventhIdenticalCommandIsThrottledUntilTheNextExport) {
    heldQueue->runAll();
    startMonitor();
    const auto tool = executable("tool");
    std::vector<es::es_message_t> messages;
    for (int i = 0; i < 11; ++i) {
        messages.push_back(execMessage(token(100 + i), token(1), token(100 + i, 2), tool, {"tool", "again"}));
    }
    deliver(std::move(messages));
    EXPECT_EQ(manager->queuedEventCount(), 10u);
    EXPECT_EQ(manager->eventsFiltered(), 1);
    EXPECT_EQ(manager->startedProcessCount(), 11u);

    manager->takeEvents();
    EXPECT_EQ(manager->startedProcessCount(), 0u);
    deliver({execMessage(token(200), token(1), token(200, 2), tool, {"tool", "again"})});
    EXPECT_EQ(manager->queuedEventCount(), 1u);
}

// The files of new records are looked at when their run of messages ends: an executable replaced
// between two execs of one run is seen replaced, and every record of the run gets the new digests.
TEST_F(EventManagerTest, AnExecutableReplacedWithinARunIsHashedAnew) {
    heldQueue->runAll();
    const auto tool = executable("tool", "first bytes");
    const auto exec = [this, &tool](int pid) {
        const auto message = execMessage(token(pid), token(1), token(pid, 2), tool, {"tool", std::to_string(pid)});
        manager->process(es::RetainedMessage::retain(service, &message));
    };
    exec(50);
    manager->takeEvents();  // the first content is hashed and cached

    // One run: no post between the two execs.
    exec(51);
    root.writeFile("/bin/tool", "second bytes");
    const timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), later, 0), 0);
    exec(52);

    auto [events, stats] = manager->takeEvents();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& event : events) {
        const auto& record = event->contents.process();
        std::lock_guard lock(record->mutex());
        ASSERT_TRUE(record->digests != nullptr) << record->auditToken.pid;
        EXPECT_EQ(record->digests->sha256, sha256("second bytes")) << record->auditToken.pid;
    }
    EXPECT_EQ(service.outstandingCount(), 0u);
}

TEST_F(EventManagerTest, MessagesDuringAnExportWaitAndAreReplayedInOrderAfterIt) {
    startMonitor();
    const auto tool = executable("tool");
    const auto other = executable("other", "other bytes");
    deliver({execMessage(token(40), token(1), token(40, 2), tool, {"tool"})});
    heldQueue->waitForJobs(1);

    // The export waits for the digest of the queued record.
    auto exported = std::async(std::launch::async, [&] { return manager->takeEvents(); });
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         manager->backlogCount() == 0 && std::chrono::steady_clock::now() < until;) {
        service.post(loginMessage("nobody"));
        service.waitUntilDelivered();
        std::this_thread::yield();
    }
    service.post(execMessage(token(41), token(1), token(41, 2), other, {"other"}));
    service.waitUntilDelivered();
    ASSERT_GE(manager->backlogCount(), 1u);
    EXPECT_GT(service.outstandingCount(), 0u);

    std::size_t before = 0;
    {
        std::lock_guard lock(mutex);
        before = handled;
    }
    heldQueue->runAll();
    auto [events, stats] = exported.get();
    // Logins handled before the export began belong to it; of processes, only the first exec does.
    std::vector<std::string> exportedPaths;
    for (const auto& event : events) {
        if (event->contents.kind() == EventWrapper::ContentKind::process) {
            exportedPaths.push_back(event->contents.process()->path.str());
        }
    }
    EXPECT_THAT(exportedPaths, ::testing::ElementsAre(tool));
    EXPECT_TRUE(logs.contains("Clearing backlogged messages"));
    // Backlogged messages (logins and the exec) are queued for the next export, the exec last.
    waitForHandled(before + 2);
    // The exec is given back once its user name is known, which may come after the logins.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         service.outstandingCount() != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    manager->waitForBackgroundWork();
    EXPECT_EQ(service.outstandingCount(), 0u);
    EXPECT_EQ(service.overReleaseCount(), 0u);
    EXPECT_EQ(service.releaseCount(), service.retainCount());
    heldQueue->runAll();
    auto [next, nextStats] = manager->takeEvents();
    ASSERT_GE(next.size(), 2u);
    ASSERT_EQ(next.back()->contents.kind(), EventWrapper::ContentKind::process);
    EXPECT_EQ(next.back()->contents.process()->path, other);
}

TEST_F(EventManagerTest, TheQueueDropsItsOldestThousandAtTheLimit) {
    heldQueue->runAll();
    manager->start();
    auto post = [&](std::size_t count) {
        static const es::es_message_t login = loginMessage("ada");
        for (std::size_t i = 0; i < count; ++i) manager->process(es::RetainedMessage::retain(service, &login));
    };
    post(EventManager::kMaxEventsInMemory - 1);
    EXPECT_EQ(manager->queuedEventCount(), 9999u);
    post(1);
    EXPECT_EQ(manager->queuedEventCount(), 9000u);
    EXPECT_TRUE(logs.contains("Events in memory exceed threshold of 10000, dropping oldest 10%"));
    EXPECT_EQ(service.outstandingCount(), 0u);
}

TEST_F(EventManagerTest, CreateEventsCarryTheTagsOfTheirRulesOrAreFiltered) {
    heldQueue->runAll();
    auto fileRule = [](const std::string& tag, const std::string& name, RuleFlags flags) {
        common::CreateFileRule::Criteria::File file;
        file.name = fixedValues({name});
        return common::CreateFileRule(metadataFor(tag, flags), common::CreateFileRule::Criteria{file, std::nullopt},
                                      {});
    };
    filter.loadRules({}, {fileRule("First", "a.txt", {}), fileRule("", "a.txt", {}), fileRule("Second", "a.txt", {}),
                          fileRule("", "b.txt", {.filter = true})});
    startMonitor();
    deliver({createMessage(token(50), "/tmp/a.txt"), createMessage(token(50), "/tmp/b.txt")});

    auto [events, stats] = manager->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->contents.kind(), EventWrapper::ContentKind::file);
    ASSERT_EQ(events[0]->labels.size(), 2u);
    EXPECT_EQ(events[0]->labels[0].productName, "First");
    EXPECT_EQ(events[0]->labels[1].productName, "Second");
    // The acting process is unknown to the store: a record made from the message describes it.
    EXPECT_EQ(events[0]->contents.process()->path, "/usr/bin/acting");
    EXPECT_TRUE(logs.contains(
        "Ignoring create event for path /tmp/b.txt created by /usr/bin/acting because it matched filtering rules "
        "<untagged>"));
}

TEST_F(EventManagerTest, RecordsOfOtherKindsWriteTheirDatesThroughTheEnvelope) {
    heldQueue->runAll();
    startMonitor();
    auto login = loginMessage("ada");
    login.time.tv_sec = 1700000000;
    deliver({std::move(login)});
    auto [events, stats] = manager->takeEvents();
    ASSERT_EQ(events.size(), 1u);
    std::string out;
    EventJSONWriter writer(out, DateEncodingStrategy::iso8601);
    events[0]->writeJSON(writer);
    EXPECT_THAT(out, ::testing::HasSubstr("\"login_login\""));
    EXPECT_THAT(out, ::testing::HasSubstr("2023-11-14T22:13:20"));
}

}  // namespace
}  // namespace tarvelon::sysext
