#include "platform/oslog/log_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/oslog/store_sink.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::oslog {
namespace {

namespace fnd = platform::foundation;
using ::testing::ElementsAre;

LogStoreEntry entryAt(std::int64_t date, std::string message, std::string subsystem = "com.apple.TCC",
                      int level = static_cast<int>(StoreLevel::notice)) {
    LogStoreEntry entry;
    entry.dateNanoseconds = date;
    entry.level = level;
    entry.subsystem = std::move(subsystem);
    entry.category = "access";
    entry.process = "tccd";
    entry.processIdentifier = 312;
    entry.threadIdentifier = 7001;
    entry.sender = "TCC";
    entry.activityIdentifier = 0;
    entry.composedMessage = std::move(message);
    return entry;
}

// An entry as this process's store sink writes it, at a chosen date.
LogStoreEntry loggedAt(std::int64_t date, std::string message) {
    LogStoreEntry entry = entryAt(date, std::move(message));
    entry.process = entry.sender = program_invocation_short_name;
    entry.processIdentifier = ::getpid();
    entry.threadIdentifier = static_cast<std::uint64_t>(::gettid());
    return entry;
}

std::vector<std::string> messagesOf(const std::vector<LogStoreEntry>& entries) {
    std::vector<std::string> messages;
    for (const auto& entry : entries) messages.push_back(entry.composedMessage);
    return messages;
}

const LogPredicate& everything() {
    static const LogPredicate predicate = LogPredicate::allOf({});
    return predicate;
}

std::vector<std::string> storeFiles() {
    std::vector<std::string> names;
    for (const auto& name : fnd::listDirectory(logStoreFolder()))
        if (isStoreFileName(name)) names.push_back(name);
    return names;
}

void appendRaw(const std::string& name, std::string_view bytes) {
    std::ofstream(logStoreFolder() + "/" + name, std::ios::app | std::ios::binary) << bytes;
}

TEST(LogPredicate, LogTypesSelectTheirLevels) {
    struct Row {
        const char* logType;
        std::vector<StoreLevel> selected;
    };
    const std::vector<Row> rows = {
        {"debug", {StoreLevel::debug}},
        {"info", {StoreLevel::info}},
        {"default", {StoreLevel::notice}},
        {"release", {StoreLevel::notice}},
        {"error", {StoreLevel::error}},
        {"fault", {StoreLevel::fault}},
        {"Default", {}},
        {"notice", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.logType);
        const auto predicate = LogPredicate::logTypeEquals(row.logType);
        std::vector<StoreLevel> selected;
        for (int level = 0; level <= 7; ++level) {
            if (predicate.matches(entryAt(0, "m", "s", level))) selected.push_back(static_cast<StoreLevel>(level));
        }
        EXPECT_EQ(selected, row.selected);
    }
}

TEST(LogPredicate, CombinesComparisonsAndDescribesThem) {
    const auto predicate = LogPredicate::allOf(
        {LogPredicate::subsystemIn({"com.apple.TCC", "com.apple.xpc"}), LogPredicate::typeEquals("logEvent"),
         LogPredicate::anyOf({LogPredicate::logTypeEquals("error"), LogPredicate::logTypeEquals("fault")})});
    EXPECT_EQ(predicate.description(), R"(subsystem IN {"com.apple.TCC", "com.apple.xpc"} AND type == "logEvent" AND )"
                                       R"((logType == "error" OR logType == "fault"))");
    EXPECT_TRUE(predicate.matches(entryAt(0, "m", "com.apple.xpc", 4)));
    EXPECT_FALSE(predicate.matches(entryAt(0, "m", "com.apple.xpc", 3)));
    EXPECT_FALSE(predicate.matches(entryAt(0, "m", "com.apple.TCCd", 5)));
    EXPECT_FALSE(LogPredicate::typeEquals("activityCreateEvent").matches(entryAt(0, "m")));
}

TEST(StoreLines, RoundTripAndSkipWhatIsTornOrMalformed) {
    LogStoreEntry wide = entryAt(-5, "line\nfeed \"quoted\" /path", "com.apple.TCC", 7);
    wide.threadIdentifier = UINT64_MAX;
    wide.activityIdentifier = 1ull << 63;
    wide.processIdentifier = INT32_MIN;
    const std::string good = encodeStoreLine(wide);
    EXPECT_EQ(good.find('\n'), std::string::npos);
    EXPECT_EQ(parseStoreLine(good), wide);

    const std::string bytes = good + "\n" +                   // kept
                              "{\"date\":1,\"level\":3}\n" +  // members missing
                              "not json\n" +                  // malformed
                              "\n" +                          // empty
                              R"({"date":"1","level":3,"subsystem":"s"})"
                              "\n" +  // wrong type
                              encodeStoreLine(entryAt(9, "second")) +
                              "\n" +                                               // kept
                              encodeStoreLine(entryAt(10, "torn")).substr(0, 30);  // no line feed yet
    EXPECT_THAT(messagesOf(parseStoreLines(bytes)), ElementsAre(wide.composedMessage, "second"));

    LogStoreEntry outOfRange = entryAt(1, "m");
    std::string line = encodeStoreLine(outOfRange);
    line.replace(line.find("\"processIdentifier\":312"), 23, "\"processIdentifier\":4294967296");
    EXPECT_EQ(parseStoreLine(line), std::nullopt);
}

TEST(StoreLines, InvalidUTF8IsReplaced) {
    const auto parsed = parseStoreLine(encodeStoreLine(entryAt(1, std::string("a\xff"
                                                                              "b\xc3"))));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->composedMessage,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(MemoryLogStore, ReadsByDateThenPastTheSnapshot) {
    MemoryLogStore store;
    store.append(entryAt(200, "b"));
    store.append(entryAt(100, "a"));
    store.append(entryAt(300, "c", "com.apple.xpc"));
    const auto snapshot = store.open();
    store.append(entryAt(50, "late but new"));

    const auto tcc = LogPredicate::subsystemIn({"com.apple.TCC"});
    EXPECT_THAT(messagesOf(snapshot->entries(snapshot->position(150), everything())), ElementsAre("b", "c"));
    EXPECT_THAT(messagesOf(snapshot->entries(snapshot->position(INT64_MIN), tcc)), ElementsAre("a", "b"));

    const LogPosition after = snapshot->positionAfterEnd(1);
    EXPECT_EQ(after.dateNanoseconds, 301);
    EXPECT_TRUE(snapshot->entries(after, everything()).empty());
    EXPECT_THAT(messagesOf(store.open()->entries(after, everything())), ElementsAre("late but new"));
}

class LogStoreOnDisk : public ::testing::Test {
protected:
    testing::TempRoot root_;
};

TEST_F(LogStoreOnDisk, ReadsEveryWriterInTimeOrderAndEachEntryOnce) {
    StoreSink first;
    StoreSink second;
    first.append(loggedAt(100, "one"));
    second.append(loggedAt(150, "two"));
    first.append(loggedAt(200, "three"));

    auto store = LogStore::local();
    EXPECT_THAT(messagesOf(store->entries(store->position(120), everything())), ElementsAre("two", "three"));
    EXPECT_THAT(messagesOf(store->entries(store->position(0), everything())), ElementsAre("one", "two", "three"));

    // Entries written after the snapshot are read by the next one, whatever their dates; a writer
    // that appears later is read from the position's date on.
    const LogPosition position = store->positionAfterEnd(1);
    first.append(loggedAt(50, "out of order but new"));
    StoreSink third;
    third.append(loggedAt(10, "older than the position"));
    third.append(loggedAt(position.dateNanoseconds + 1000000000, "new writer"));
    store = LogStore::local();
    EXPECT_THAT(messagesOf(store->entries(position, everything())), ElementsAre("out of order but new", "new writer"));
    EXPECT_TRUE(store->entries(store->positionAfterEnd(1), everything()).empty());
}

TEST_F(LogStoreOnDisk, KeepsWhatTheLoggerLogsWithItsProcessThreadAndTime) {
    auto sink = std::make_shared<StoreSink>();
    addSink(sink);
    const auto before = std::chrono::system_clock::now();
    Logger("com.apple.TCC", "access").error("denied %{public}s", "/bin/ls");
    const auto after = std::chrono::system_clock::now();
    removeSink(sink);

    auto store = LogStore::local();
    const auto entries = store->entries(store->position(0), everything());
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.composedMessage, "denied /bin/ls");
    EXPECT_EQ(e.level, static_cast<int>(StoreLevel::error));
    EXPECT_EQ(e.subsystem, "com.apple.TCC");
    EXPECT_EQ(e.category, "access");
    EXPECT_EQ(e.process, program_invocation_short_name);
    EXPECT_EQ(e.processIdentifier, ::getpid());
    EXPECT_EQ(e.threadIdentifier, static_cast<std::uint64_t>(::gettid()));
    EXPECT_GE(e.dateNanoseconds, std::chrono::nanoseconds(before.time_since_epoch()).count());
    EXPECT_LE(e.dateNanoseconds, std::chrono::nanoseconds(after.time_since_epoch()).count());
}

TEST_F(LogStoreOnDisk, ReadsOnlyCompleteLinesAndSkipsMalformedOnes) {
    StoreSink sink;
    sink.append(loggedAt(100, "before"));
    const std::string file = storeFiles().at(0);
    appendRaw(file, "garbage\n");
    const std::string torn = encodeStoreLine(entryAt(300, "torn"));
    appendRaw(file, torn.substr(0, 20));

    auto store = LogStore::local();
    EXPECT_THAT(messagesOf(store->entries(store->position(0), everything())), ElementsAre("before"));
    const auto position = store->positionAfterEnd(1);

    appendRaw(file, torn.substr(20) + "\n");
    store = LogStore::local();
    EXPECT_THAT(messagesOf(store->entries(position, everything())), ElementsAre("torn"));
}

TEST_F(LogStoreOnDisk, RotatesFilesWithinTheTotalSizeAndKeepsLiveWritersFiles) {
    const std::uint64_t line = encodeStoreLine(loggedAt(10, std::string(200, 'x'))).size() + 1;
    const StoreSink::Limits limits{line * 2, line * 4};

    StoreSink other(limits);
    other.append(loggedAt(10, std::string(200, 'o')));
    StoreSink sink(limits);
    auto store = LogStore::local();
    const auto position = store->positionAfterEnd(1);
    for (int i = 0; i < 12; ++i) sink.append(loggedAt(11 + i, std::string(199, 'x') + static_cast<char>('a' + i)));

    // Two lines a file; the oldest files went, except the other writer's, which it still holds.
    std::uint64_t total = 0;
    for (const auto& name : storeFiles()) total += std::filesystem::file_size(logStoreFolder() + "/" + name);
    EXPECT_EQ(total, line * 5);
    store = LogStore::local();
    std::vector<char> lastLetters;
    for (const auto& entry : store->entries(store->position(0), everything()))
        lastLetters.push_back(entry.composedMessage.back());
    EXPECT_THAT(lastLetters, ElementsAre('o', 'i', 'j', 'k', 'l'));
    // The files written since the position belong to a writer it knows: they are read whole.
    lastLetters.clear();
    for (const auto& entry : store->entries(position, everything()))
        lastLetters.push_back(entry.composedMessage.back());
    EXPECT_THAT(lastLetters, ElementsAre('i', 'j', 'k', 'l'));
}

TEST_F(LogStoreOnDisk, FolderAndFilesAreRootOnlyAndAMissingStoreFails) {
    EXPECT_THROW(LogStore::local(), LogStoreError);
    StoreSink sink;
    struct stat info {};
    ASSERT_EQ(::stat(logStoreFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((logStoreFolder() + "/" + storeFiles().at(0)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NO_THROW(LogStore::local());
}

TEST_F(LogStoreOnDisk, AProcessThatCannotWriteTheStoreLogsWithoutIt) {
    root_.writeFile("/var/db/tarvelon/log_store", "not a folder");
    EXPECT_THROW(StoreSink(), LogStoreError);
    EXPECT_THROW(LogStore::local(), LogStoreError);
    EXPECT_FALSE(addStoreSink());
}

// Lines logged by many threads at once are queued and written by the sink's own thread: each
// thread's lines arrive whole and in order, the files keep their size limit although lines go out
// in batches, and flush() returns once everything logged is in the store.
TEST_F(LogStoreOnDisk, QueuedLinesFromManyThreadsArriveWholeInOrderAndWithinTheFileLimit) {
    const StoreSink::Limits limits{4096, 64 * 1024 * 1024};
    auto sink = std::make_shared<StoreSink>(limits);
    Entry entry;
    entry.subsystem = "com.tarvelon.test";
    entry.category = "threads";
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Entry mine = entry;
            for (int i = 0; i < kLines; ++i) {
                mine.message = std::to_string(t) + " " + std::to_string(i);
                sink->write(mine);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    sink->flush();

    for (const auto& name : storeFiles()) {
        const std::string bytes = fnd::readFile(logStoreFolder() + "/" + name);
        EXPECT_LE(bytes.size(), limits.maximumFileSize) << name;
        EXPECT_EQ(parseStoreLines(bytes).size(),
                  static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
    }
    auto store = LogStore::local();
    std::vector<int> next(kThreads, 0);
    for (const auto& stored : store->entries(store->position(0), everything())) {
        const int t = std::stoi(stored.composedMessage);
        EXPECT_EQ(stored.composedMessage, std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
    }
    EXPECT_THAT(next, ::testing::Each(kLines));
}

// What a process logged reaches the store however it ends: by returning from main (exit), by
// _exit after oslog::flush(), as the daemon's signal watcher does, and by crashing, which still ends
// it with its own signal. Each child logs right before it ends, while its lines are still queued.
TEST_F(LogStoreOnDisk, EveryLineLoggedReachesTheStoreWhenTheProcessExitsOrCrashes) {
    enum class End { exitFromMain, flushThenUnderscoreExit, abort, fault };
    const struct {
        End end;
        const char* name;
    } cases[] = {{End::exitFromMain, "exit"},
                 {End::flushThenUnderscoreExit, "flush then _exit"},
                 {End::abort, "abort"},
                 {End::fault, "fault"}};
    constexpr int kLines = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setStandardErrorEnabled(false);
            if (!addStoreSink()) ::_exit(3);
            const Logger logger("com.tarvelon.test", c.name);
            for (int i = 0; i < kLines; ++i) logger.log("line %d", i);
            switch (c.end) {
                case End::exitFromMain:
                    std::exit(0);
                case End::flushThenUnderscoreExit:
                    flush();
                    ::_exit(0);
                case End::abort:
                    std::abort();
                case End::fault:
                    *static_cast<volatile int*>(nullptr) = 1;
                    ::_exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        switch (c.end) {
            case End::exitFromMain:
            case End::flushThenUnderscoreExit:
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                break;
            case End::abort:
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
                break;
            case End::fault:
#if defined(__SANITIZE_ADDRESS__)
                // The sanitizer's own handler reports the fault and ends the process.
                EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
#endif
                break;
        }
        auto store = LogStore::local();
        int logged = 0;
        for (const auto& stored : store->entries(store->position(0), everything())) {
            if (stored.category != c.name) continue;
            EXPECT_EQ(stored.composedMessage, "line " + std::to_string(logged));
            EXPECT_EQ(stored.processIdentifier, child);
            ++logged;
        }
        EXPECT_EQ(logged, kLines);
    }
}

// A child forked from a process with a sink has no writer thread: it writes its own lines as it
// logs them, and leaves the parent's queued lines to the parent.
TEST_F(LogStoreOnDisk, AForkedChildWritesItsOwnLines) {
    auto sink = std::make_shared<StoreSink>();
    Entry entry;
    entry.subsystem = "com.tarvelon.test";
    entry.category = "fork";
    entry.message = "parent";
    sink->write(entry);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        entry.message = "child";
        sink->write(entry);
        sink->flush();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    sink->flush();
    auto store = LogStore::local();
    auto entries = store->entries(store->position(0), everything());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.composedMessage < b.composedMessage; });
    EXPECT_THAT(messagesOf(entries), ElementsAre("child", "parent"));
    EXPECT_EQ(entries.at(0).threadIdentifier, static_cast<std::uint64_t>(child));
    EXPECT_EQ(entries.at(1).threadIdentifier, static_cast<std::uint64_t>(::gettid()));
}

}  // namespace
}  // namespace tarvelon::platform::oslog
