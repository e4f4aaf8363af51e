#include "vlib/log/log.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "platform/foundation/file_system.h"
#include "platform/gostd/quote.h"
#include "platform/gostd/time_format.h"

namespace tarvelon::vlib::log {

namespace {

namespace fnd = platform::foundation;

constexpr char kHex[] = "0123456789abcdef";

// Lines that cannot be written are reported where someone may still see them.
void reportWriteFailure(const gostd::Error& error) {
    const std::string line = "log: could not write event: " + error.text() + "\n";
    (void)fnd::writeFully(STDERR_FILENO, line);
}

void appendKey(std::string& line, std::string_view key) {
    line += ',';
    appendJSONString(line, key);
    line += ':';
}

struct Global {
    std::shared_mutex mutex;  // guards both fields below (shared while logging)
    std::shared_ptr<RedactWriter> redactWriter;
    StructuredLogger logger;
};

Global& global() {
    // Made on first use and never destroyed: threads may log while the process ends.
    static Global* g = [] {
        auto* created = new Global;
        created->redactWriter = NewRedactWriter(std::make_shared<NoCloseWriter>(StandardError()), {});
        created->logger = StructuredLogger(created->redactWriter, static_cast<int>(Level::info));
        return created;
    }();
    return *g;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            const auto decoded = gostd::decodeRune(text.substr(i));
            if (decoded.rune == gostd::kRuneError && decoded.width == 1) {
                out.append(text.substr(start, i - start));
                out += "\\ufffd";
                start = ++i;
            } else {
                i += decoded.width;
            }
            continue;
        }
        if (b >= 0x20 && b != '"' && b != '\\') {
            ++i;
            continue;
        }
        out.append(text.substr(start, i - start));
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
                break;
        }
        start = ++i;
    }
    out.append(text.substr(start));
    out += '"';
}

Event::Event(Level level, std::shared_ptr<LevelWriter> writer, std::shared_ptr<const fnd::Clock> clock)
    : level_(level), writer_(std::move(writer)), clock_(std::move(clock)) {
    line_.reserve(256);
    line_ += "{\"level\":\"";
    line_ += levelName(level);
    line_ += '"';
}

Event& Event::Str(std::string_view key, std::string_view value) {
    if (!Enabled()) return *this;
    appendKey(line_, key);
    appendJSONString(line_, value);
    return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
    if (!Enabled()) return *this;
    appendKey(line_, key);
    char buf[24];
    line_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

Event& Event::Uint(std::string_view key, std::uint64_t value) {
    if (!Enabled()) return *this;
    appendKey(line_, key);
    char buf[24];
    line_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

Event& Event::Float(std::string_view key, double value) {
    if (!Enabled()) return *this;
    appendKey(line_, key);
    // JSON has no NaN or infinities: they go in as strings. Other values in plain decimal, with an
    // exponent only for very small or very large magnitudes.
    if (std::isnan(value) || std::isinf(value)) {
        appendJSONString(line_, gostd::formatFloat(value, 'g', -1));
    } else {
        const double magnitude = std::fabs(value);
        const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
        line_ += gostd::formatFloat(value, exponent ? 'e' : 'f', -1);
    }
    return *this;
}

Event& Event::Err(const gostd::Error& error) { return Str("error", error.text()); }

Event& Event::Err(const std::optional<gostd::Error>& error) {
    if (error) Err(*error);
    return *this;
}

void Event::Msg(std::string_view message) {
    if (!Enabled()) return;
    const gostd::Time now = clock_ ? gostd::Time::fromDate((*clock_)()) : gostd::Time::now();
    line_ += ",\"time\":\"";
    line_ += gostd::formatRFC3339(now);
    line_ += '"';
    if (!message.empty()) {
        line_ += ",\"message\":";
        appendJSONString(line_, message);
    }
    line_ += "}\n";
    const auto written = writer_->WriteLevel(level_, line_);
    if (!written) reportWriteFailure(written.error());
    writer_.reset();
    line_ = std::string();
}

StructuredLogger::StructuredLogger(std::shared_ptr<LevelWriter> writer, int level, fnd::Clock clock)
    : writer_(std::move(writer)), level_(level) {
    setClock(std::move(clock));
}

void StructuredLogger::setClock(fnd::Clock clock) {
    clock_ = clock ? std::make_shared<const fnd::Clock>(std::move(clock)) : nullptr;
}

Event StructuredLogger::WithLevel(Level level) const {
    if (!writer_ || !levelEnabled(level_, level)) return Event();
    return Event(level, writer_, clock_);
}

namespace detail {

std::atomic<int> currentLevel{static_cast<int>(Level::info)};

void write(Level level, std::string_view message) { Logger().WithLevel(level).Msg(message); }

void exitProcess(int code) { std::_Exit(code); }

}  // namespace detail

StructuredLogger Logger() {
    auto& g = global();
    std::shared_lock lock(g.mutex);
    return g.logger;
}

void SetLevel(int level) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    g.logger.setLevel(level);
    detail::currentLevel.store(level, std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Writer> destination) {
    if (const auto* file = dynamic_cast<const FileWriter*>(destination.get());
        file != nullptr && (file->fd() == STDOUT_FILENO || file->fd() == STDERR_FILENO)) {
        destination = std::make_shared<NoCloseWriter>(std::move(destination));
    }
    GlobalRedactWriter().Output(std::move(destination));
}

RedactWriter& GlobalRedactWriter() {
    auto& g = global();
    std::shared_lock lock(g.mutex);
    return *g.redactWriter;
}

void SetTimestampFunc(fnd::Clock clock) {
    auto& g = global();
    std::unique_lock lock(g.mutex);
    g.logger.setClock(std::move(clock));
}

}  // namespace tarvelon::vlib::log
