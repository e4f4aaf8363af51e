#pragma once

// The agent side's process-wide JSON-lines logger. Every line is one JSON object followed by a
// line feed, keys in this order: "level", the caller's fields in the order added, "time" (local
// RFC 3339 to the second), "message" (left out when empty). Lines pass through the process-wide
// `RedactWriter`, which starts on standard error; executables point it at their log file with
// `SetOutput`. The updater reads these lines back, so the format is a contract between processes.
//
//   log::Infof("checked in %d times", n);
//   log::Logger().Warn().Str("category", "ping").Str("component", "agent").Err(err).Msg("ping failed");
//
// A call below the current level costs one atomic load: nothing is formatted or allocated.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/date.h"
#include "platform/gostd/format.h"
#include "vlib/log/redact_writer.h"
#include "vlib/log/writer.h"

namespace tarvelon::vlib::log {

// True when an event of `eventLevel` is written at the logger level `current`: levels outside
// trace..error silence everything.
constexpr bool levelEnabled(int current, Level eventLevel) {
    return current >= static_cast<int>(Level::trace) && current <= static_cast<int>(Level::error) &&
           static_cast<int>(eventLevel) >= current;
}

// One line under construction. Fields are appended as they are added; `Msg` finishes the line and
// hands it to the writer in one call. A disabled event ignores everything and owns no memory.
class Event {
public:
    Event() = default;
    Event(Level level, std::shared_ptr<LevelWriter> writer, std::shared_ptr<const platform::foundation::Clock> clock);
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;

    bool Enabled() const { return writer_ != nullptr; }

    Event& Str(std::string_view key, std::string_view value);
    Event& Int(std::string_view key, std::int64_t value);
    Event& Uint(std::string_view key, std::uint64_t value);
    Event& Float(std::string_view key, double value);
    // The error's text under "error"; nothing for no error.
    Event& Err(const gostd::Error& error);
    Event& Err(const std::optional<gostd::Error>& error);

    // Finishes and writes the line; an event is written once.
    void Msg(std::string_view message);
    template <class... A>
    void Msgf(std::string_view format, const A&... args) {
        if (!Enabled()) return;
        Msg(gostd::Sprintf(format, args...));
    }
    void Send() { Msg({}); }

private:
    Level level_ = Level::info;
    std::shared_ptr<LevelWriter> writer_;
    std::shared_ptr<const platform::foundation::Clock> clock_;
    std::string line_;
};

// A logger: destination, level and clock. Copies are cheap and share the destination.
class StructuredLogger {
public:
    StructuredLogger() = default;
    // `clock` null: the system clock.
    StructuredLogger(std::shared_ptr<LevelWriter> writer, int level, platform::foundation::Clock clock = {});

    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    void setClock(platform::foundation::Clock clock);
    const std::shared_ptr<LevelWriter>& writer() const { return writer_; }

    Event Trace() const { return WithLevel(Level::trace); }
    Event Debug() const { return WithLevel(Level::debug); }
    Event Info() const { return WithLevel(Level::info); }
    Event Warn() const { return WithLevel(Level::warn); }
    Event Error() const { return WithLevel(Level::error); }
    Event WithLevel(Level level) const;

private:
    std::shared_ptr<LevelWriter> writer_;
    int level_ = static_cast<int>(Level::info);
    std::shared_ptr<const platform::foundation::Clock> clock_;
};

namespace detail {
// The level every package-level call reads without a lock.
extern std::atomic<int> currentLevel;

inline bool enabled(Level level) { return levelEnabled(currentLevel.load(std::memory_order_relaxed), level); }
void write(Level level, std::string_view message);
[[noreturn]] void exitProcess(int code);
}  // namespace detail

// The process-wide logger (a copy taken under the logger lock).
StructuredLogger Logger();
// Sets the level by the library's numbers (-2 trace .. 2 error); any other value silences every
// logging call until a valid level is set.
void SetLevel(int level);
// Makes `destination` the target of the process-wide `RedactWriter`, closing the previous one.
// Standard output and standard error are never closed.
void SetOutput(std::shared_ptr<Writer> destination);
// The process-wide `RedactWriter`; executables register the API key with its `AddSecrets`.
RedactWriter& GlobalRedactWriter();
// The clock of the "time" key (null: the system clock). For tests; set before logging starts.
void SetTimestampFunc(platform::foundation::Clock clock);

// The message is the values in their default form, run together, with a blank between two
// neighbours when neither is a string.
template <class... A>
void Trace(const A&... values) {
    if (detail::enabled(Level::trace)) detail::write(Level::trace, gostd::Sprint(values...));
}
template <class... A>
void Debug(const A&... values) {
    if (detail::enabled(Level::debug)) detail::write(Level::debug, gostd::Sprint(values...));
}
template <class... A>
void Info(const A&... values) {
    if (detail::enabled(Level::info)) detail::write(Level::info, gostd::Sprint(values...));
}
template <class... A>
void Warn(const A&... values) {
    if (detail::enabled(Level::warn)) detail::write(Level::warn, gostd::Sprint(values...));
}
template <class... A>
void Error(const A&... values) {
    if (detail::enabled(Level::error)) detail::write(Level::error, gostd::Sprint(values...));
}

// The message is the printf-style expansion with Go's verbs.
template <class... A>
void Tracef(std::string_view format, const A&... values) {
    if (detail::enabled(Level::trace)) detail::write(Level::trace, gostd::Sprintf(format, values...));
}
template <class... A>
void Debugf(std::string_view format, const A&... values) {
    if (detail::enabled(Level::debug)) detail::write(Level::debug, gostd::Sprintf(format, values...));
}
template <class... A>
void Infof(std::string_view format, const A&... values) {
    if (detail::enabled(Level::info)) detail::write(Level::info, gostd::Sprintf(format, values...));
}
template <class... A>
void Warnf(std::string_view format, const A&... values) {
    if (detail::enabled(Level::warn)) detail::write(Level::warn, gostd::Sprintf(format, values...));
}
template <class... A>
void Errorf(std::string_view format, const A&... values) {
    if (detail::enabled(Level::error)) detail::write(Level::error, gostd::Sprintf(format, values...));
}

// Writes the event at error level, then ends the process at once with `code`: nothing else runs
// (no destructors, no exit handlers). Every line is already in its file, as lines are not buffered.
template <class... A>
[[noreturn]] void Fatal(int code, const A&... values) {
    if (detail::enabled(Level::error)) detail::write(Level::error, gostd::Sprint(values...));
    detail::exitProcess(code);
}
template <class... A>
[[noreturn]] void Fatalf(int code, std::string_view format, const A&... values) {
    if (detail::enabled(Level::error)) detail::write(Level::error, gostd::Sprintf(format, values...));
    detail::exitProcess(code);
}

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, invalid
// UTF-8 bytes as \ufffd, everything else (including "/" and non-ASCII) as is.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace tarvelon::vlib::log
