#include "platform/oslog/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <utility>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/json.h"
#include "platform/foundation/json_stream.h"
#include "platform/foundation/value.h"
#include "platform/oslog/store_sink.h"

namespace tarvelon::platform::oslog {

namespace fnd = foundation;

namespace {

constexpr std::string_view kLogEventType = "logEvent";
// A snapshot reads at most this many files; the sink's size cap keeps a real store far below it.
constexpr std::size_t kMaximumSources = 4096;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> signedMember(const fnd::Value& object, std::string_view key) {
    const fnd::Value* value = object.find(key);
    if (value == nullptr || value->kind() != fnd::Value::Kind::integer) return std::nullopt;
    return value->asInteger();
}

std::optional<std::uint64_t> unsignedMember(const fnd::Value& object, std::string_view key) {
    const fnd::Value* value = object.find(key);
    if (value == nullptr) return std::nullopt;
    if (value->kind() == fnd::Value::Kind::unsignedInteger) return value->asUnsignedInteger();
    if (value->kind() == fnd::Value::Kind::integer && value->asInteger() >= 0)
        return static_cast<std::uint64_t>(value->asInteger());
    return std::nullopt;
}

bool textMember(const fnd::Value& object, std::string_view key, std::string& out) {
    const fnd::Value* value = object.find(key);
    if (value == nullptr || value->kind() != fnd::Value::Kind::string) return false;
    out = value->asString();
    return true;
}

// The store levels a predicate's log type names; "default" and "release" both name the default.
std::optional<StoreLevel> levelOfLogType(std::string_view name) {
    if (name == "debug") return StoreLevel::debug;
    if (name == "info") return StoreLevel::info;
    if (name == "default" || name == "release") return StoreLevel::notice;
    if (name == "error") return StoreLevel::error;
    if (name == "fault") return StoreLevel::fault;
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    std::string out;
    fnd::appendJSONString(out, text, false);
    return out;
}

// One entry found by a read, with what orders it among the others.
struct Found {
    LogStoreEntry entry;
    std::size_t source = 0;
    std::size_t index = 0;
};

std::vector<LogStoreEntry> inTimeOrder(std::vector<Found> found) {
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.entry.dateNanoseconds != b.entry.dateNanoseconds)
            return a.entry.dateNanoseconds < b.entry.dateNanoseconds;
        if (a.source != b.source) return a.source < b.source;
        return a.index < b.index;
    });
    std::vector<LogStoreEntry> entries;
    entries.reserve(found.size());
    for (auto& f : found) entries.push_back(std::move(f.entry));
    return entries;
}

std::string systemErrorText(int error) { return std::strerror(error); }

// Reads `length` bytes at `offset`; throws LogStoreError on a failed read.
std::string readRange(int fd, std::uint64_t offset, std::uint64_t length, const std::string& name) {
    std::string bytes(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw LogStoreError("Cannot read the log store file " + name + ": " + systemErrorText(errno));
        if (n == 0) break;  // cut short since the snapshot: read what is there
        done += static_cast<std::uint64_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// The end of the last complete line of the first `size` bytes (0 when there is none).
std::uint64_t completeLinesEnd(int fd, std::uint64_t size, const std::string& name) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    std::uint64_t end = size;
    while (end > 0) {
        const std::uint64_t start = end > kBlock ? end - kBlock : 0;
        const std::string block = readRange(fd, start, end - start, name);
        const auto newline = block.rfind('\n');
        if (newline != std::string::npos) return start + newline + 1;
        end = start;
    }
    return 0;
}

// The writer part of a store file's name, "<writer>-<sequence>.jsonl".
std::string_view writerOf(std::string_view name) {
    const auto dash = name.rfind('-');
    return dash == std::string_view::npos ? name : name.substr(0, dash);
}

class DiskLogStore final : public LogStore {
public:
    struct Source {
        std::string name;
        fnd::FileDescriptor file;
        std::uint64_t end = 0;  // just past its last complete line when the snapshot was taken
    };

    DiskLogStore(std::vector<Source> sources, std::int64_t openedAt)
        : sources_(std::move(sources)), openedAt_(openedAt) {}

    LogPosition positionAfterEnd(std::int64_t nanoseconds) const override {
        LogPosition position{saturatingAdd(openedAt_, nanoseconds), {}};
        for (const auto& source : sources_) position.readThrough.emplace(source.name, source.end);
        return position;
    }

    std::vector<LogStoreEntry> entries(const LogPosition& from, const LogPredicate& predicate) const override {
        std::set<std::string_view> knownWriters;
        for (const auto& [name, offset] : from.readThrough) knownWriters.insert(writerOf(name));
        std::vector<Found> found;
        for (std::size_t s = 0; s < sources_.size(); ++s) {
            const Source& source = sources_[s];
            // A file read before goes on where the last read ended. A new file of a writer seen
            // before follows that writer's earlier files, so all of it is new. Only a file of a
            // writer never seen is read by date.
            std::uint64_t offset = 0;
            bool byDate = false;
            if (const auto read = from.readThrough.find(source.name); read != from.readThrough.end()) {
                offset = std::min(read->second, source.end);
            } else {
                byDate = knownWriters.count(writerOf(source.name)) == 0;
            }
            if (offset >= source.end) continue;
            const std::string bytes = readRange(source.file.get(), offset, source.end - offset, source.name);
            std::size_t index = 0;
            for (auto& entry : parseStoreLines(bytes)) {
                if (byDate && entry.dateNanoseconds < from.dateNanoseconds) continue;
                if (!predicate.matches(entry)) continue;
                found.push_back(Found{std::move(entry), s, index++});
            }
        }
        return inTimeOrder(std::move(found));
    }

private:
    std::vector<Source> sources_;
    std::int64_t openedAt_;
};

class MemorySnapshot final : public LogStore {
public:
    static constexpr const char* kSourceName = "memory";

    MemorySnapshot(std::shared_ptr<void> keepAlive, std::mutex& mutex, const std::deque<LogStoreEntry>& entries)
        : keepAlive_(std::move(keepAlive)), mutex_(mutex), entries_(entries) {
        std::lock_guard lock(mutex_);
        count_ = entries_.size();
        for (std::size_t i = 0; i < count_; ++i) end_ = std::max(end_, entries_[i].dateNanoseconds);
    }

    LogPosition positionAfterEnd(std::int64_t nanoseconds) const override {
        return LogPosition{saturatingAdd(end_, nanoseconds), {{kSourceName, count_}}};
    }

    std::vector<LogStoreEntry> entries(const LogPosition& from, const LogPredicate& predicate) const override {
        std::size_t first = 0;
        bool byDate = true;
        if (const auto read = from.readThrough.find(kSourceName); read != from.readThrough.end()) {
            first = static_cast<std::size_t>(std::min<std::uint64_t>(read->second, count_));
            byDate = false;
        }
        std::vector<Found> found;
        std::lock_guard lock(mutex_);
        for (std::size_t i = first; i < count_; ++i) {
            const LogStoreEntry& entry = entries_[i];
            if (byDate && entry.dateNanoseconds < from.dateNanoseconds) continue;
            if (predicate.matches(entry)) found.push_back(Found{entry, 0, i});
        }
        return inTimeOrder(std::move(found));
    }

private:
    std::shared_ptr<void> keepAlive_;
    std::mutex& mutex_;  // the store's: guards entries_ (appends move nothing already there)
    const std::deque<LogStoreEntry>& entries_;
    std::size_t count_ = 0;
    std::int64_t end_ = 0;
};

}  // namespace

std::string encodeStoreLine(const LogStoreEntry& entry) {
    std::string out;
    out.reserve(160 + entry.composedMessage.size());
    appendStoreLine(out, entry);
    return out;
}

void appendStoreLine(std::string& out, const LogStoreEntry& entry) {
    fnd::JSONStreamWriter writer(out, false);
    writer.beginObject();
    writer.memberInteger("date", entry.dateNanoseconds);
    writer.memberInteger("level", entry.level);
    writer.member("subsystem", entry.subsystem);
    writer.member("category", entry.category);
    writer.member("process", entry.process);
    writer.memberInteger("processIdentifier", entry.processIdentifier);
    writer.key("threadIdentifier");
    writer.unsignedInteger(entry.threadIdentifier);
    writer.member("sender", entry.sender);
    writer.key("activityIdentifier");
    writer.unsignedInteger(entry.activityIdentifier);
    writer.member("message", entry.composedMessage);
    writer.endObject();
}

std::optional<LogStoreEntry> parseStoreLine(std::string_view line) {
    fnd::Value object;
    try {
        object = fnd::parseJSON(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!object.isObject()) return std::nullopt;
    LogStoreEntry entry;
    const auto date = signedMember(object, "date");
    const auto level = signedMember(object, "level");
    const auto pid = signedMember(object, "processIdentifier");
    const auto thread = unsignedMember(object, "threadIdentifier");
    const auto activity = unsignedMember(object, "activityIdentifier");
    if (!date || !level || *level < INT_MIN || *level > INT_MAX || !pid || *pid < INT32_MIN || *pid > INT32_MAX ||
        !thread || !activity) {
        return std::nullopt;
    }
    if (!textMember(object, "subsystem", entry.subsystem) || !textMember(object, "category", entry.category) ||
        !textMember(object, "process", entry.process) || !textMember(object, "sender", entry.sender) ||
        !textMember(object, "message", entry.composedMessage)) {
        return std::nullopt;
    }
    entry.dateNanoseconds = *date;
    entry.level = static_cast<int>(*level);
    entry.processIdentifier = static_cast<std::int32_t>(*pid);
    entry.threadIdentifier = *thread;
    entry.activityIdentifier = *activity;
    return entry;
}

std::vector<LogStoreEntry> parseStoreLines(std::string_view bytes) {
    std::vector<LogStoreEntry> entries;
    std::size_t start = 0;
    for (;;) {
        const auto newline = bytes.find('\n', start);
        if (newline == std::string_view::npos) break;
        if (auto entry = parseStoreLine(bytes.substr(start, newline - start))) entries.push_back(std::move(*entry));
        start = newline + 1;
    }
    return entries;
}

LogPredicate::LogPredicate(Kind kind, std::vector<std::string> values, std::vector<LogPredicate> operands)
    : kind_(kind), values_(std::move(values)), operands_(std::move(operands)) {}

LogPredicate LogPredicate::subsystemIn(std::vector<std::string> subsystems) {
    return LogPredicate(Kind::subsystemIn, std::move(subsystems), {});
}

LogPredicate LogPredicate::typeEquals(std::string type) {
    return LogPredicate(Kind::typeEquals, {std::move(type)}, {});
}

LogPredicate LogPredicate::logTypeEquals(std::string logType) {
    return LogPredicate(Kind::logTypeEquals, {std::move(logType)}, {});
}

LogPredicate LogPredicate::allOf(std::vector<LogPredicate> operands) {
    return LogPredicate(Kind::allOf, {}, std::move(operands));
}

LogPredicate LogPredicate::anyOf(std::vector<LogPredicate> operands) {
    return LogPredicate(Kind::anyOf, {}, std::move(operands));
}

bool LogPredicate::matches(const LogStoreEntry& entry) const {
    switch (kind_) {
        case Kind::subsystemIn:
            return std::find(values_.begin(), values_.end(), entry.subsystem) != values_.end();
        case Kind::typeEquals:
            return values_.front() == kLogEventType;
        case Kind::logTypeEquals: {
            const auto level = levelOfLogType(values_.front());
            return level && static_cast<int>(*level) == entry.level;
        }
        case Kind::allOf:
            return std::all_of(operands_.begin(), operands_.end(), [&](const auto& p) { return p.matches(entry); });
        case Kind::anyOf:
            return std::any_of(operands_.begin(), operands_.end(), [&](const auto& p) { return p.matches(entry); });
    }
    return false;
}

std::string LogPredicate::description() const {
    switch (kind_) {
        case Kind::subsystemIn: {
            std::string out = "subsystem IN {";
            for (std::size_t i = 0; i < values_.size(); ++i) out += (i > 0 ? ", " : "") + quoted(values_[i]);
            return out + "}";
        }
        case Kind::typeEquals:
            return "type == " + quoted(values_.front());
        case Kind::logTypeEquals:
            return "logType == " + quoted(values_.front());
        case Kind::allOf:
        case Kind::anyOf: {
            if (operands_.empty()) return kind_ == Kind::allOf ? "TRUEPREDICATE" : "FALSEPREDICATE";
            std::string out;
            for (std::size_t i = 0; i < operands_.size(); ++i) {
                if (i > 0) out += kind_ == Kind::allOf ? " AND " : " OR ";
                const bool compound = operands_[i].kind_ == Kind::allOf || operands_[i].kind_ == Kind::anyOf;
                out += compound ? "(" + operands_[i].description() + ")" : operands_[i].description();
            }
            return out;
        }
    }
    return {};
}

std::string LogPosition::description() const {
    std::string out = "date " + std::to_string(dateNanoseconds) + " ns";
    for (const auto& [name, offset] : readThrough) out += ", " + name + " read through " + std::to_string(offset);
    return out;
}

std::unique_ptr<LogStore> LogStore::local() {
    const std::string folder = logStoreFolder();
    fnd::FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) throw LogStoreError("Cannot open the log store " + folder + ": " + systemErrorText(errno));
    const std::int64_t openedAt = nowNanoseconds();

    std::vector<std::string> names;
    {
        const int listing = ::dup(directory.get());
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (dir == nullptr) {
            const int error = errno;
            if (listing >= 0) ::close(listing);
            throw LogStoreError("Cannot list the log store " + folder + ": " + systemErrorText(error));
        }
        while (const dirent* item = ::readdir(dir)) {
            if (isStoreFileName(item->d_name)) names.emplace_back(item->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.size() > kMaximumSources) names.erase(names.begin(), names.end() - kMaximumSources);

    std::vector<DiskLogStore::Source> sources;
    for (auto& name : names) {
        fnd::FileDescriptor file(
            ::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        // Removed since the listing (the size cap), or not a plain file: not part of the store.
        if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::uint64_t end = completeLinesEnd(file.get(), static_cast<std::uint64_t>(info.st_size), name);
        sources.push_back(DiskLogStore::Source{std::move(name), std::move(file), end});
    }
    return std::make_unique<DiskLogStore>(std::move(sources), openedAt);
}

void MemoryLogStore::append(LogStoreEntry entry) {
    std::lock_guard lock(shared_->mutex);
    shared_->entries.push_back(std::move(entry));
}

std::unique_ptr<LogStore> MemoryLogStore::open() const {
    return std::make_unique<MemorySnapshot>(shared_, shared_->mutex, shared_->entries);
}

}  // namespace tarvelon::platform::oslog
