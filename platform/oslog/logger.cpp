#include "platform/oslog/logger.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <shared_mutex>

#include "platform/foundation/file_system.h"

namespace tarvelon::platform::oslog {

namespace {

class StandardErrorSink : public Sink {
public:
    void write(const Entry& entry) override {
        const auto seconds = static_cast<std::time_t>(entry.unixTime);
        const auto micros = static_cast<long>((entry.unixTime - static_cast<double>(seconds)) * 1e6);
        std::tm tm{};
        gmtime_r(&seconds, &tm);
        char stamp[40];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        std::string line = std::string(stamp) + "." + std::to_string(1000000 + micros).substr(1) + "Z " +
                           entry.subsystem + "[" + entry.category + "] " + levelName(entry.level) + ": " +
                           entry.message + "\n";
        std::lock_guard lock(mutex_);
        (void)foundation::writeFully(STDERR_FILENO, line);
    }

private:
    std::mutex mutex_;  // keeps lines from different threads whole on standard error
};

struct Registry {
    std::shared_mutex mutex;  // guards every field below (shared while writing an entry)
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<Sink> standardError = std::make_shared<StandardErrorSink>();
    bool standardErrorEnabled = true;
    std::string defaultSubsystem;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: loggers may run during exit
    return *r;
}

std::atomic<int> gMinimumLevel{static_cast<int>(Level::info)};

std::string printfOne(const std::string& spec, const Argument& a, char conversion) {
    char buffer[512];
    int n = 0;
    switch (conversion) {
        case 'd':
        case 'i':
            n = std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), a.asSigned());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            n = std::snprintf(buffer, sizeof buffer, (spec + "ll" + conversion).c_str(), a.asUnsigned());
            break;
        case 'c':
            n = std::snprintf(buffer, sizeof buffer, (spec + "c").c_str(), static_cast<int>(a.asSigned()));
            break;
        default:
            n = std::snprintf(buffer, sizeof buffer, (spec + conversion).c_str(), a.asReal());
            break;
    }
    if (n < 0) return {};
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::debug:
            return "Debug";
        case Level::info:
            return "Info";
        case Level::notice:
            return "Default";
        case Level::error:
            return "Error";
        case Level::fault:
            return "Fault";
    }
    return "Default";
}

long long Argument::asSigned() const {
    switch (kind_) {
        case Kind::signedInteger:
            return signed_;
        case Kind::unsignedInteger:
            return static_cast<long long>(unsigned_);
        case Kind::real:
            return static_cast<long long>(real_);
        case Kind::text:
            return 0;
    }
    return 0;
}

unsigned long long Argument::asUnsigned() const {
    switch (kind_) {
        case Kind::signedInteger:
            return static_cast<unsigned long long>(signed_);
        case Kind::unsignedInteger:
            return unsigned_;
        case Kind::real:
            return static_cast<unsigned long long>(real_);
        case Kind::text:
            return 0;
    }
    return 0;
}

double Argument::asReal() const {
    switch (kind_) {
        case Kind::signedInteger:
            return static_cast<double>(signed_);
        case Kind::unsignedInteger:
            return static_cast<double>(unsigned_);
        case Kind::real:
            return real_;
        case Kind::text:
            return 0;
    }
    return 0;
}

std::string Argument::asText() const {
    switch (kind_) {
        case Kind::signedInteger:
            return std::to_string(signed_);
        case Kind::unsignedInteger:
            return std::to_string(unsigned_);
        case Kind::real:
            return printfOne("%", *this, 'f');
        case Kind::text:
            return text_;
    }
    return {};
}

std::string formatMessage(std::string_view format, const std::vector<Argument>& arguments) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::string_view modifiers;
        if (format[j] == '{') {
            const auto close = format.find('}', j);
            if (close == std::string_view::npos) {
                out += format.substr(i);
                break;
            }
            modifiers = format.substr(j + 1, close - j - 1);
            j = close + 1;
        }
        std::string spec = "%";
        while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos)
            spec += format[j++];
        while (j < format.size() && ((format[j] >= '0' && format[j] <= '9') || format[j] == '.')) spec += format[j++];
        while (j < format.size() && std::string_view("hlqzjtL").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        const char conversion = format[j];
        if (std::string_view("@sdiuxXofeEgGcp").find(conversion) == std::string_view::npos) {
            out += format.substr(i, j - i + 1);  // not a placeholder we know: keep it as written
            i = j;
            continue;
        }
        i = j;
        if (next >= arguments.size()) {
            out += "<missing>";
            continue;
        }
        const Argument& a = arguments[next++];
        const bool isPublic = modifiers.find("public") != std::string_view::npos;
        const bool isPrivate = modifiers.find("private") != std::string_view::npos;
        if (conversion == '@' || conversion == 's') {
            // Objects are private unless marked public; plain texts are private only when marked so.
            const bool redact = conversion == '@' ? !isPublic : isPrivate;
            out += redact ? "<private>" : a.asText();
        } else if (modifiers.find("bool") != std::string_view::npos) {
            out += a.asSigned() != 0 ? "true" : "false";
        } else if (isPrivate) {
            out += "<private>";
        } else if (a.kind() == Argument::Kind::text) {
            out += a.asText();
        } else if ((conversion == 'd' || conversion == 'i') && a.kind() == Argument::Kind::unsignedInteger) {
            out += printfOne(spec, a, 'u');
        } else {
            out += printfOne(spec, a, conversion == 'p' ? 'x' : conversion);
        }
    }
    return out;
}

void addSink(std::shared_ptr<Sink> sink) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.sinks.push_back(std::move(sink));
}

void removeSink(const std::shared_ptr<Sink>& sink) {
    {
        auto& r = registry();
        std::unique_lock lock(r.mutex);
        r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
    }
    // What it was given is written before the caller goes on, whoever writes it.
    if (sink) sink->flush();
}

void setStandardErrorEnabled(bool enabled) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.standardErrorEnabled = enabled;
}

void setMinimumLevel(Level level) { gMinimumLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

Level minimumLevel() { return static_cast<Level>(gMinimumLevel.load(std::memory_order_relaxed)); }

bool isEnabled(Level level) { return static_cast<int>(level) >= gMinimumLevel.load(std::memory_order_relaxed); }

void flush() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    for (const auto& sink : r.sinks) sink->flush();
}

void setDefaultSubsystem(std::string subsystem) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    r.defaultSubsystem = std::move(subsystem);
}

std::string defaultSubsystem() {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    return r.defaultSubsystem;
}

void CaptureSink::write(const Entry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<Entry> CaptureSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
        if (category.empty() || e.category == category) out.push_back(e.message);
    }
    return out;
}

bool CaptureSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message == message; });
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

Logger::Logger(std::string category) : Logger(defaultSubsystem(), std::move(category)) {}

void Logger::write(Level level, std::string message) const {
    Entry entry;
    entry.unixTime = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    entry.level = level;
    entry.subsystem = subsystem_;
    entry.category = category_;
    entry.message = std::move(message);
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    if (r.standardErrorEnabled) r.standardError->write(entry);
    for (const auto& sink : r.sinks) sink->write(entry);
}

}  // namespace tarvelon::platform::oslog
