#include "sysext/process/process_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sysext/process/process_test_support.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
using common::ProcessAncestryCriteria;
using common::ProcessCriteria;
using common::ProcessRule;
using platform::foundation::Date;
using platform::security::AuditToken;
using ::testing::Contains;
using namespace test_support;

es::es_process_t processOf(const AuditToken& self, const AuditToken& parent, const std::string& path, pid_t pgid = 0) {
    es::es_process_t process;
    process.audit_token = self;
    process.parent_audit_token = parent;
    process.group_id = pgid;
    process.executable.path = es::es_string_token_t::text(path);
    return process;
}

// The acting image (with its parent) becomes `target` running `path` with `args`.
es::es_message_t execMessage(const AuditToken& acting, const AuditToken& actingParent, const AuditToken& target,
                             const std::string& path, std::vector<std::string> args = {}, pid_t pgid = 0) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXEC;
    message.process = processOf(acting, actingParent, "/bin/previous");
    es::es_event_exec_t exec;
    exec.target = processOf(target, actingParent, path, pgid);
    for (auto& arg : args) exec.args.push_back(es::es_string_token_t::text(std::move(arg)));
    exec.cwd.path = es::es_string_token_t::text("/");
    message.event = std::move(exec);
    return message;
}

es::es_message_t forkMessage(const AuditToken& acting, const AuditToken& actingParent, const AuditToken& child,
                             const std::string& path) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_FORK;
    message.process = processOf(acting, actingParent, path);
    message.event = es::es_event_fork_t{processOf(child, acting, path)};
    return message;
}

es::es_message_t exitMessage(const AuditToken& acting, const AuditToken& actingParent, const std::string& path,
                             int status) {
    es::es_message_t message;
    message.event_type = es::ES_EVENT_TYPE_NOTIFY_EXIT;
    message.process = processOf(acting, actingParent, path);
    message.event = es::es_event_exit_t{status};
    return message;
}

const ProcessStore::ShouldRecord recordAll = [](const std::shared_ptr<ProcessRecord>&) { return true; };

class ProcessStoreTest : public ::testing::Test {
protected:
    ProcessStore makeStore() {
        return ProcessStore(
            filter, [this](const std::shared_ptr<ProcessRecord>& record) { created.push_back(record); },
            [] { return Date{1000.0}; });
    }

    // A rule on the process's command line (forked children have none of their own).
    static ProcessRule commandRule(const std::string& tag, const std::string& commandLine, bool propagate) {
        ProcessCriteria process;
        process.commandLine = fixedValues({commandLine});
        return processRule(tag, ProcessAncestryCriteria{std::nullopt, std::nullopt, process}, {.propagate = propagate});
    }

    testing::TempRoot root;
    ProcessInfoScope processInfo;
    ProcessFilter filter;
    std::vector<std::shared_ptr<ProcessRecord>> created;
};

TEST_F(ProcessStoreTest, ExitOfAnUnknownProcessCreatesRetiresAndFillsIt) {
    auto store = makeStore();
    const auto record = store.handleExit(exitMessage(token(30, 4), token(1, 1), "/usr/bin/true", 256));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(created.size(), 2u);  // the record, then its parent
    EXPECT_EQ(created[0], record);
    EXPECT_EQ(created[1]->auditToken, token(1, 1));
    EXPECT_EQ(record->parent(), created[1]);
    EXPECT_EQ(record->endTime, Date{1000.0});
    EXPECT_EQ(record->exitCode, 256);  // the wait status, not decoded
    EXPECT_TRUE(record->isFromESEvent);
    EXPECT_EQ(record->path, "/usr/bin/true");
    EXPECT_EQ(store.findProcess(token(30, 4)), record);
    EXPECT_EQ(store.activeCount(), 0u);
}

TEST_F(ProcessStoreTest, ReExecCopiesEveryLabelAndRetiresTheFirstImage) {
    filter.loadRules({commandRule("local", "first", false), commandRule("shared", "first", true)}, {});
    auto store = makeStore();
    const auto first =
        store.handleExec(execMessage(token(10, 1), token(1, 1), token(10, 2), "/bin/first", {"first"}), recordAll);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->matchingLabels.size(), 2u);

    testing::LogCapture capture;
    const auto second =
        store.handleExec(execMessage(token(10, 2), token(1, 1), token(10, 3), "/bin/second", {"second"}), recordAll);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->matchingLabels, first->matchingLabels);  // also the rule without propagate
    EXPECT_EQ(first->exitCode, 0);
    EXPECT_EQ(first->endTime, Date{1000.0});
    EXPECT_EQ(store.activeProcess(10), second);
    EXPECT_EQ(store.findProcess(token(10, 3)), second);
    EXPECT_EQ(store.findProcess(token(10, 2)), first);  // from the cache
    EXPECT_EQ(store.activeCount(), 1u);
    EXPECT_THAT(capture.messages("process-store"), Contains("Process exec event pid 10: /bin/second"));
    const auto lines = capture.messages("process-store");
    const auto copy = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Copy labels from re-execing process /bin/first to /bin/second (tags now Tool: ", 0) == 0;
    });
    EXPECT_NE(copy, lines.end());
}

TEST_F(ProcessStoreTest, ForkThenExecPassesOnlyPropagatingLabels) {
    filter.loadRules({commandRule("shell", "zsh -l", true), commandRule("zsh only", "zsh -l", false)}, {});
    auto store = makeStore();
    const auto shell =
        store.handleExec(execMessage(token(50, 1), token(1, 1), token(50, 2), "/bin/zsh", {"zsh", "-l"}), recordAll);
    ASSERT_EQ(shell->matchingLabels.size(), 2u);

    store.handleFork(forkMessage(token(50, 2), token(1, 1), token(60, 1), "/bin/zsh"));
    const auto child = store.findProcess(token(60, 1));
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->isForkedChild);
    EXPECT_EQ(child->parent(), shell);
    EXPECT_EQ(child->matchingLabels, (std::unordered_set<ProcessRule>{commandRule("shell", "zsh -l", true)}));
    EXPECT_EQ(store.activeProcess(60), nullptr);  // a forked child is never active

    // The child's exec finds no active image to replace: nothing copied, nothing retired.
    const auto ls =
        store.handleExec(execMessage(token(60, 1), token(50, 2), token(60, 2), "/bin/ls", {"ls"}), recordAll);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(ls->parent(), shell);
    EXPECT_FALSE(ls->isForkedChild);
    EXPECT_EQ(ls->matchingLabels, (std::unordered_set<ProcessRule>{commandRule("shell", "zsh -l", true)}));
    EXPECT_FALSE(child->endTime.has_value());
    EXPECT_EQ(store.activeProcess(60), ls);
    EXPECT_EQ(store.activeProcess(50), shell);
}

TEST_F(ProcessStoreTest, ParentTokensOfPidZero) {
    auto store = makeStore();
    store.handleFork(forkMessage(token(40, 1), token(0, 0), token(41, 1), "/bin/sh"));
    const auto forking = store.findProcess(token(40, 1));
    ASSERT_NE(forking, nullptr);
    EXPECT_EQ(forking->parent(), nullptr);  // pid 0 leaves the forking record's parent alone
    EXPECT_TRUE(forking->isFromESEvent);
    EXPECT_EQ(forking->path, "/bin/sh");

    const auto exec = store.handleExec(execMessage(token(42, 1), token(0, 0), token(42, 2), "/bin/a"), recordAll);
    ASSERT_NE(exec->parent(), nullptr);
    EXPECT_EQ(exec->parent()->auditToken.pid, 0);
    const auto exited = store.handleExit(exitMessage(token(43, 1), token(0, 0), "/bin/b", 0));
    EXPECT_EQ(exited->parent(), exec->parent());  // the same on-demand record of pid 0
}

TEST_F(ProcessStoreTest, CreationHookRunsBeforeParentThrottleAndLabels) {
    filter.loadRules({nameRule("tool", "tool")}, {});
    struct Seen {
        bool hadParent;
        bool throttled;
        std::size_t labels;
    };
    std::vector<Seen> seen;
    ProcessStore store(
        filter,
        [&](const std::shared_ptr<ProcessRecord>& record) {
            seen.push_back({record->parent() != nullptr, record->isThrottled, record->matchingLabels.size()});
        },
        [] { return Date{1.0}; });
    const auto record = store.handleExec(execMessage(token(20, 1), token(1, 1), token(20, 2), "/opt/tool"),
                                         [](const std::shared_ptr<ProcessRecord>&) { return false; });
    ASSERT_GE(seen.size(), 1u);
    EXPECT_FALSE(seen[0].hadParent);
    EXPECT_FALSE(seen[0].throttled);
    EXPECT_EQ(seen[0].labels, 0u);
    EXPECT_TRUE(record->isThrottled);
    EXPECT_EQ(record->matchingLabels.size(), 1u);
}

TEST_F(ProcessStoreTest, GroupLeaderPathComesFromActiveRecordsOnly) {
    auto store = makeStore();
    const auto leader =
        store.handleExec(execMessage(token(80, 1), token(1, 1), token(80, 2), "/bin/leader", {}, 80), recordAll);
    EXPECT_EQ(leader->groupLeaderPath, "/bin/leader");  // its own group
    const auto member =
        store.handleExec(execMessage(token(81, 1), token(1, 1), token(81, 2), "/bin/member", {}, 80), recordAll);
    EXPECT_EQ(member->groupLeaderPath, "/bin/leader");

    store.handleExit(exitMessage(token(80, 2), token(1, 1), "/bin/leader", 0));
    const auto late =
        store.handleExec(execMessage(token(82, 1), token(1, 1), token(82, 2), "/bin/late", {}, 80), recordAll);
    EXPECT_FALSE(late->groupLeaderPath.has_value());  // the leader is only in the cache now
    const auto orphan =
        store.handleExec(execMessage(token(83, 1), token(1, 1), token(83, 2), "/bin/orphan", {}, 999), recordAll);
    EXPECT_FALSE(orphan->groupLeaderPath.has_value());
}

TEST_F(ProcessStoreTest, PidReuseKeepsTheOldImageInTheCache) {
    auto store = makeStore();
    const auto old = store.handleExec(execMessage(token(70, 1), token(1, 1), token(70, 2), "/bin/old"), recordAll);
    store.handleExit(exitMessage(token(70, 2), token(1, 1), "/bin/old", 9));
    EXPECT_EQ(store.activeProcess(70), nullptr);

    const auto reused = store.handleExec(execMessage(token(70, 8), token(1, 1), token(70, 9), "/bin/new"), recordAll);
    EXPECT_EQ(store.activeProcess(70), reused);
    EXPECT_EQ(store.findProcess(token(70, 2)), old);
    EXPECT_EQ(old->exitCode, 9);
    EXPECT_FALSE(reused->exitCode.has_value());
    EXPECT_EQ(reused->parent(), old->parent());  // both children of the one record of launchd

    // An exit of the new image retires it; the exit of the old one again finds the cached record.
    EXPECT_EQ(store.handleExit(exitMessage(token(70, 9), token(1, 1), "/bin/new", 0)), reused);
    EXPECT_EQ(store.handleExit(exitMessage(token(70, 2), token(1, 1), "/bin/old", 9)), old);
}

// An exec of a pid whose earlier image is still active under another token (its exit was missed):
// both stay active under their tokens, the pid names the new one; retiring either token leaves the
// other found by its own.
TEST_F(ProcessStoreTest, AnExecOverAnImageWithAMissedExitKeepsBothActiveByToken) {
    auto store = makeStore();
    const auto missed =
        store.handleExec(execMessage(token(75, 1), token(1, 1), token(75, 2), "/bin/missed"), recordAll);
    const auto later = store.handleExec(execMessage(token(75, 5), token(1, 1), token(75, 6), "/bin/later"), recordAll);
    EXPECT_EQ(store.activeCount(), 2u);
    EXPECT_EQ(store.activeProcess(75), later);
    EXPECT_EQ(store.findProcess(token(75, 2)), missed);
    EXPECT_EQ(store.findProcess(token(75, 6)), later);

    // The old image's exit retires it and leaves the pid without an active record; the later image
    // is still found by its token and retired by its own exit.
    EXPECT_EQ(store.handleExit(exitMessage(token(75, 2), token(1, 1), "/bin/missed", 0)), missed);
    EXPECT_EQ(store.activeProcess(75), nullptr);
    EXPECT_EQ(store.activeCount(), 1u);
    EXPECT_EQ(store.findProcess(token(75, 6)), later);
    EXPECT_FALSE(later->endTime.has_value());
    EXPECT_EQ(store.handleExit(exitMessage(token(75, 6), token(1, 1), "/bin/later", 0)), later);
    EXPECT_EQ(store.activeCount(), 0u);

    // A re-exec from the displaced image's token retires it and takes the pid.
    const auto first = store.handleExec(execMessage(token(76, 1), token(1, 1), token(76, 2), "/bin/a"), recordAll);
    const auto second = store.handleExec(execMessage(token(76, 3), token(1, 1), token(76, 4), "/bin/b"), recordAll);
    const auto third = store.handleExec(execMessage(token(76, 2), token(1, 1), token(76, 5), "/bin/c"), recordAll);
    EXPECT_TRUE(first->endTime.has_value());
    EXPECT_FALSE(second->endTime.has_value());
    EXPECT_EQ(store.activeProcess(76), third);
    EXPECT_EQ(store.findProcess(token(76, 4)), second);
    EXPECT_EQ(store.activeCount(), 2u);
}

TEST_F(ProcessStoreTest, ExecWithoutRequiredTextsLeavesTheStoreUnchanged) {
    auto store = makeStore();
    auto noPath = execMessage(token(90, 1), token(1, 1), token(90, 2), "/bin/x");
    std::get<es::es_event_exec_t>(noPath.event).target.executable.path = es::es_string_token_t::null();
    auto noDirectory = execMessage(token(90, 1), token(1, 1), token(90, 2), "/bin/x");
    std::get<es::es_event_exec_t>(noDirectory.event).cwd.path = es::es_string_token_t::null();

    for (const auto* message : {&noPath, &noDirectory}) {
        EXPECT_EQ(store.handleExec(*message, recordAll), nullptr);
    }
    EXPECT_TRUE(created.empty());
    EXPECT_EQ(store.activeCount(), 0u);
    EXPECT_EQ(store.findProcess(token(1, 1)), nullptr);

    // A message of another kind is no exec, fork or exit for the store.
    EXPECT_EQ(store.handleExec(exitMessage(token(91, 1), token(1, 1), "/bin/y", 0), recordAll), nullptr);
    EXPECT_EQ(store.handleExit(forkMessage(token(91, 1), token(1, 1), token(92, 1), "/bin/y")), nullptr);
    EXPECT_TRUE(created.empty());
}

TEST_F(ProcessStoreTest, EvictedRecordsComeBackFreshButHeldChainsSurvive) {
    auto store = makeStore();
    const auto first = store.handleExit(exitMessage(token(1000, 1), token(999, 1), "/bin/first", 0));
    const auto firstParent = first->parent();
    for (pid_t pid = 1001; pid < 1001 + static_cast<pid_t>(ProcessStore::kInactiveCacheLimit); ++pid) {
        store.handleExit(exitMessage(token(pid, 1), token(pid + 100000, 1), "/bin/other", 0));
    }
    EXPECT_EQ(store.findProcess(token(1000, 1)), nullptr);
    EXPECT_EQ(first->parent(), firstParent);  // the held record still holds its parent

    const auto again = store.handleExit(exitMessage(token(1000, 1), token(999, 1), "/bin/first", 0));
    EXPECT_NE(again, first);
    EXPECT_EQ(again->auditToken, first->auditToken);
}

}  // namespace
}  // namespace tarvelon::sysext
