#pragma once

// The unified log read back: what processes logged through `Logger`, kept by the store sink
// (store_sink.h) as JSON lines under the root folder, one file per writing process. A reader opens
// a snapshot with `LogStore::local()`, asks for a position (by date, or just past the snapshot's
// end) and reads the entries after it that match a predicate, in time order across files.
// `MemoryLogStore` serves the same reads from memory for unit tests.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelon::platform::oslog {

// The unified log's levels of a stored message, as the platform numbers them.
enum class StoreLevel : int { undefined = 0, debug = 1, info = 2, notice = 3, error = 4, fault = 5 };

// One stored log message with what a log reader sees of it. `level` is the raw number: a store may
// hold values the reader does not know.
struct LogStoreEntry {
    std::int64_t dateNanoseconds = 0;  // since 1970-01-01T00:00:00Z
    int level = static_cast<int>(StoreLevel::notice);
    std::string subsystem;
    std::string category;
    std::string process;
    std::int32_t processIdentifier = 0;
    std::uint64_t threadIdentifier = 0;
    std::string sender;
    std::uint64_t activityIdentifier = 0;
    std::string composedMessage;

    friend bool operator==(const LogStoreEntry&, const LogStoreEntry&) = default;
};

// One line of a store file (without its line feed): a JSON object with every field. Text that is
// not UTF-8 is written with U+FFFD in place of the bad bytes.
std::string encodeStoreLine(const LogStoreEntry& entry);
// The same line appended to `out`.
void appendStoreLine(std::string& out, const LogStoreEntry& entry);
// The entry of one line, or none when the line is torn or malformed.
std::optional<LogStoreEntry> parseStoreLine(std::string_view line);
// The entries of the complete lines of `bytes` (a line ends with a line feed; text after the last
// one is a line still being written and is left out). Malformed lines are skipped.
std::vector<LogStoreEntry> parseStoreLines(std::string_view bytes);

// Which entries a read selects. Built from comparisons joined by AND and OR, as the platform's
// predicates are:
//   subsystem IN {names}     the entry's subsystem is one of the names
//   type == "logEvent"       the entry is a log message (every stored entry is one)
//   logType == "<name>"      "debug", "info", "default" (also "release"), "error" or "fault"
class LogPredicate {
public:
    enum class Kind { subsystemIn, typeEquals, logTypeEquals, allOf, anyOf };

    static LogPredicate subsystemIn(std::vector<std::string> subsystems);
    static LogPredicate typeEquals(std::string type);
    static LogPredicate logTypeEquals(std::string logType);
    static LogPredicate allOf(std::vector<LogPredicate> operands);
    static LogPredicate anyOf(std::vector<LogPredicate> operands);

    Kind kind() const { return kind_; }
    // The compared names (one for an equality, the set's members for IN), in the order given.
    const std::vector<std::string>& values() const { return values_; }
    const std::vector<LogPredicate>& operands() const { return operands_; }

    bool matches(const LogStoreEntry& entry) const;
    // The predicate in the platform's text form, for logs.
    std::string description() const;

private:
    LogPredicate(Kind kind, std::vector<std::string> values, std::vector<LogPredicate> operands);

    Kind kind_;
    std::vector<std::string> values_;
    std::vector<LogPredicate> operands_;
};

// Where a read starts: for each source (a store file) already read, how far; for any other source,
// the entries from a date on.
struct LogPosition {
    std::int64_t dateNanoseconds = 0;
    std::map<std::string, std::uint64_t> readThrough;

    std::string description() const;
    friend bool operator==(const LogPosition&, const LogPosition&) = default;
};

// The store could not be opened or read.
class LogStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A snapshot of a log store: entries added after it was opened are not part of it.
class LogStore {
public:
    virtual ~LogStore() = default;

    // A snapshot of the store on disk. Throws LogStoreError when its folder cannot be read.
    static std::unique_ptr<LogStore> local();

    // The entries from `dateNanoseconds` on. A date before the store's first entry reads from
    // that entry.
    LogPosition position(std::int64_t dateNanoseconds) const { return LogPosition{dateNanoseconds, {}}; }
    // Just past everything in this snapshot: `nanoseconds` after its end for sources that appear
    // later, and each source's end for those it holds.
    virtual LogPosition positionAfterEnd(std::int64_t nanoseconds) const = 0;
    // The entries after `from` that match, oldest first (entries of the same date in source
    // order). Throws LogStoreError when a source cannot be read.
    virtual std::vector<LogStoreEntry> entries(const LogPosition& from, const LogPredicate& predicate) const = 0;
};

// Entries kept in memory, read through snapshots as the store on disk is.
class MemoryLogStore {
public:
    void append(LogStoreEntry entry);
    // A snapshot of the entries appended so far.
    std::unique_ptr<LogStore> open() const;

private:
    struct Shared {
        std::mutex mutex;  // guards entries
        std::deque<LogStoreEntry> entries;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tarvelon::platform::oslog
