#include "updater/mayday.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "platform/foundation/base64.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/process/process.h"
#include "vlib/update/update.h"
#include "vlib/vlib/request.h"

namespace tarvelon::updater::mayday {

namespace gostd = platform::gostd;

namespace {

constexpr auto kSubmitTimeout = std::chrono::seconds(300);
constexpr std::size_t kReadBlock = 64 * 1024;

// The part of a log line that is read.
struct event {
    std::string Level;
    std::string Category;
    gostd::Time Time;
    std::string Message;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&event::Level, "level", &event::Category, "category", &event::Time, "time",
                                  &event::Message, "message");
    }
};

bool after(const gostd::Time& a, const gostd::Time& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds > b.unixSeconds : a.nanoseconds > b.nanoseconds;
}

void countLine(std::string_view line, const gostd::Time& since, const std::string& path, events& counts) {
    // A line feed ends a line; a carriage return before it is not part of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    event entry;
    if (auto decoded = vlib::json::Unmarshal(line, entry); !decoded) {
        vlib::log::Tracef("unable to parse %s: %v: %s", path, decoded.error(), line);
        return;
    }
    if (entry.Level != "error" || entry.Category.empty() || !after(entry.Time, since)) return;
    vlib::log::Tracef("found %s event", entry.Category);
    counts[entry.Category][truncate(entry.Message)] += 1;
}

// Counts the complete lines in `buffer` from `start`; returns where the unfinished line begins,
// or none when a line is too long to read (which ends the file).
std::optional<std::size_t> countLines(const std::string& buffer, std::size_t start, const gostd::Time& since,
                                      const std::string& path, events& counts) {
    while (true) {
        const auto end = buffer.find('\n', start);
        if (end == std::string::npos) return start;
        if (end - start >= kMaxLineBytes) return std::nullopt;
        countLine(std::string_view(buffer).substr(start, end - start), since, path, counts);
        start = end + 1;
    }
}

}  // namespace

std::string truncate(const std::string& message) {
    const auto end = message.find('\n');
    if (end == std::string::npos || end == 0) return message;
    return message.substr(0, end);
}

std::vector<Error> convert(const events& counts) {
    vlib::log::Trace("converting events into error counts");
    std::vector<Error> errors;
    for (const auto& [category, messages] : counts) {
        for (const auto& [message, count] : messages) errors.push_back(Error{category, message, count});
    }
    return errors;
}

std::vector<Error> parseBytes(std::string_view bytes, const gostd::Time& since, const std::string& path) {
    events counts;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto found = bytes.find('\n', start);
        const std::size_t end = found == std::string_view::npos ? bytes.size() : found;
        // A line that does not fit the reader's buffer ends the file.
        if (end - start >= kMaxLineBytes) {
            vlib::log::Warnf("unable to read %s: %v", path, gostd::Error("bufio.Scanner: token too long"));
            break;
        }
        countLine(bytes.substr(start, end - start), since, path, counts);
        start = end + 1;
    }
    return convert(counts);
}

std::vector<Error> parse(const std::string& path, const gostd::Time& since) {
    // Read-only, never through a final link, and never blocking on a FIFO placed at a log path.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        const auto error = gostd::Errorf("unable to open %s: %w", path, gostd::pathError("open", path, errno));
        if (error.is(gostd::ErrorKind::notExist)) {
            vlib::log::Debug(error);
        } else {
            vlib::log::Warn(error);
        }
        return {};
    }
    platform::foundation::FileDescriptor file(descriptor);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        vlib::log::Warnf("unable to open %s: not a regular file", path);
        return {};
    }
    vlib::log::Tracef("parsing %s", path);
    events counts;
    std::string buffer;
    std::size_t start = 0;
    char block[kReadBlock];
    while (true) {
        const ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            vlib::log::Warnf("unable to read %s: %v", path, gostd::Error::fromErrno(errno));
            break;
        }
        if (got == 0) {
            // The last line may end without a line feed.
            if (start < buffer.size() && buffer.size() - start < kMaxLineBytes) {
                countLine(std::string_view(buffer).substr(start), since, path, counts);
            }
            break;
        }
        buffer.append(block, static_cast<std::size_t>(got));
        const auto next = countLines(buffer, start, since, path, counts);
        if (!next || buffer.size() - *next >= kMaxLineBytes) {
            vlib::log::Warnf("unable to read %s: %v", path, gostd::Error("bufio.Scanner: token too long"));
            break;
        }
        start = *next;
        buffer.erase(0, start);
        start = 0;
    }
    return convert(counts);
}

Status status() {
    vlib::log::Trace("retrieving service status");
    Status flags;
    flags.Updater = vlib::process::Exists("TarvelonUpdater");
    flags.BaseAgent = vlib::process::Exists("TarvelonAgent");
    flags.OxaAgent = vlib::process::Exists("Tarvelon");
    flags.OrviMon = vlib::process::Exists("com.tarvelon.sysext");
    return flags;
}

Params Scan(const std::vector<std::string>& paths, const gostd::Time& since) {
    vlib::log::Trace("retrieving status in background thread");
    auto flags = std::async(std::launch::async, status);
    vlib::log::Trace("retrieving errors in background thread");
    // One task per file, each with a slot of its own.
    std::vector<std::future<std::vector<Error>>> slots;
    slots.reserve(paths.size());
    for (const auto& path : paths) slots.push_back(std::async(std::launch::async, parse, path, since));
    vlib::log::Trace("waiting for background threads");
    Params params;
    params.Status = flags.get();
    for (auto& slot : slots) {
        auto found = slot.get();
        params.Errors.insert(params.Errors.end(), std::make_move_iterator(found.begin()),
                             std::make_move_iterator(found.end()));
    }
    vlib::log::Trace("updating request parameters");
    return params;
}

std::optional<gostd::Error> Submit(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                   const Status& flags, const std::vector<Error>& errors) {
    vlib::log::Trace("validating critical errors");
    if (agentID == 0) return gostd::Error("unable to validate critical errors: missing agent ID");
    if (apiKey.empty()) return gostd::Error("unable to validate critical errors: missing API key");
    if (errors.empty()) return gostd::Error("unable to validate critical errors: missing errors");

    vlib::log::Trace("formatting critical errors");
    Params params;
    params.Status = flags;
    params.Errors = errors;
    auto body = vlib::json::Marshal(params);
    if (!body) {
        return gostd::Errorf("unable to format critical errors: %w: %s", body.error(), vlib::json::describe(params));
    }

    vlib::log::Tracef("constructing request with %s timeout", gostd::formatDuration(kSubmitTimeout));
    if (auto unconstructible = vlib::update::unconstructibleURL(url)) return unconstructible;
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kSubmitTimeout);
    vlib::http::Request request{.Method = "POST", .URL = url, .Body = std::string_view(*body), .Context = &context};
    request.Headers.Set("Authorization",
                        "Basic " + platform::foundation::base64Encode(std::to_string(agentID) + ":" + apiKey));
    request.Headers.Set("Content-Type", "application/json");

    // Made for this request, so that no connection outlives it.
    const vlib::http::Client pinned = vlib::certpinning::NewHTTPClient(true, false);
    auto reply = vlib::vlib::DoRequestWithClient(request, pinned);
    if (reply.Err && reply.Err->is(gostd::ErrorKind::dns)) {
        const vlib::http::Client fallback = vlib::certpinning::NewHTTPClient(true, true);
        reply = vlib::vlib::DoRequestWithClient(request, fallback);
    }
    cancel();
    if (reply.Err) return reply.Err;
    if (reply.StatusCode == 200) return std::nullopt;
    return gostd::Errorf("unable to %s %s: %d %s", request.Method, vlib::http::RedactedURL(url), reply.StatusCode,
                         gostd::StatusText(reply.StatusCode));
}

}  // namespace tarvelon::updater::mayday
