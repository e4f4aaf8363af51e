#pragma once

// The unified-log stand-in. Components log through a `Logger(subsystem, category)` with the
// unified log's format strings used verbatim:
//   %{public}s, %s     a text
//   %{public}@         an object's or error's description, in clear
//   %@, %{private}@    a description the log redacts: printed as "<private>"
//   %d %ld %lld %u %lu %llu %x %f %c %%   as printf
//   %{bool}d           "true" / "false"
// Entries go to the process's sinks (standard error by default; tests add a capture sink).
// A disabled level costs one atomic load: arguments are not formatted.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvelon::platform::oslog {

// `notice` is the unified log's default level.
enum class Level { debug = 0, info = 1, notice = 2, error = 3, fault = 4 };
const char* levelName(Level level);

struct Entry {
    double unixTime = 0;
    Level level = Level::notice;
    std::string subsystem;
    std::string category;
    std::string message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Entry& entry) = 0;
    virtual void flush() {}
};

// Keeps every entry in memory; tests assert exact lines with it.
class CaptureSink : public Sink {
public:
    void write(const Entry& entry) override;
    std::vector<Entry> entries() const;
    // Messages in order, of one category or of all when `category` is empty.
    std::vector<std::string> messages(std::string_view category = {}) const;
    bool contains(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

void addSink(std::shared_ptr<Sink> sink);
// Flushes the sink once it receives no more entries.
void removeSink(const std::shared_ptr<Sink>& sink);
// Standard error is a sink from the start; a process or test may turn it off.
void setStandardErrorEnabled(bool enabled);
void setMinimumLevel(Level level);
Level minimumLevel();
bool isEnabled(Level level);
// Flushes every sink; called before a process ends.
void flush();

// The subsystem of loggers built with a category only: the executable's bundle identifier.
void setDefaultSubsystem(std::string subsystem);
std::string defaultSubsystem();

// One formatted argument.
class Argument {
public:
    enum class Kind { signedInteger, unsignedInteger, real, text };

    static Argument fromSigned(long long v) { return Argument(Kind::signedInteger, v, 0, 0, {}); }
    static Argument fromUnsigned(unsigned long long v) { return Argument(Kind::unsignedInteger, 0, v, 0, {}); }
    static Argument fromReal(double v) { return Argument(Kind::real, 0, 0, v, {}); }
    static Argument fromText(std::string v) { return Argument(Kind::text, 0, 0, 0, std::move(v)); }

    Kind kind() const { return kind_; }
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    double asReal() const;
    std::string asText() const;

private:
    Argument(Kind k, long long s, unsigned long long u, double r, std::string t)
        : kind_(k), signed_(s), unsigned_(u), real_(r), text_(std::move(t)) {}
    Kind kind_;
    long long signed_;
    unsigned long long unsigned_;
    double real_;
    std::string text_;
};

template <class T>
concept Describable = requires(const T& v) {
    { v.description() } -> std::convertible_to<std::string>;
};

template <class T>
Argument makeArgument(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return Argument::fromSigned(v ? 1 : 0);
    } else if constexpr (std::is_enum_v<T>) {
        return Argument::fromSigned(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Argument::fromSigned(v);
    } else if constexpr (std::is_integral_v<T>) {
        return Argument::fromUnsigned(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return Argument::fromReal(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Argument::fromText(std::string(std::string_view(v)));
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        return Argument::fromText(v.what());
    } else if constexpr (Describable<T>) {
        return Argument::fromText(std::string(v.description()));
    } else {
        static_assert(sizeof(T) == 0, "no log form for this type: give it description()");
    }
}

std::string formatMessage(std::string_view format, const std::vector<Argument>& arguments);

class Logger {
public:
    Logger(std::string subsystem, std::string category);
    // Subsystem: the process's default subsystem at construction.
    explicit Logger(std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... A>
    void debug(std::string_view format, const A&... args) const {
        emit(Level::debug, format, args...);
    }
    template <class... A>
    void info(std::string_view format, const A&... args) const {
        emit(Level::info, format, args...);
    }
    // The default level.
    template <class... A>
    void log(std::string_view format, const A&... args) const {
        emit(Level::notice, format, args...);
    }
    template <class... A>
    void notice(std::string_view format, const A&... args) const {
        emit(Level::notice, format, args...);
    }
    template <class... A>
    void error(std::string_view format, const A&... args) const {
        emit(Level::error, format, args...);
    }
    template <class... A>
    void fault(std::string_view format, const A&... args) const {
        emit(Level::fault, format, args...);
    }

    template <class... A>
    void emit(Level level, std::string_view format, const A&... args) const {
        if (!isEnabled(level)) return;
        write(level, formatMessage(format, std::vector<Argument>{makeArgument(args)...}));
    }

private:
    void write(Level level, std::string message) const;

    std::string subsystem_;
    std::string category_;
};

}  // namespace tarvelon::platform::oslog
