#pragma once

// The critical-error report: the error lines with a category that the services' JSON-lines logs
// gained since the last accepted report, counted by category and first message line, posted to
// the portal's "mayday" endpoint with four flags saying which of the system's processes run. The
// portal learns so of failures whose own error reports were throttled or lost.
//
//   auto found = mayday::Scan(logs, since);
//   if (!found.Errors.empty()) err = mayday::Submit(apiURL + "/mayday", id, key, found.Status, found.Errors);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::updater::mayday {

// True for each of the system's processes that runs (a process of that name, case ignored).
struct Status {
    bool Updater = false;
    bool BaseAgent = false;
    bool OxaAgent = false;
    bool OrviMon = false;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Status::Updater, "updater", &Status::BaseAgent, "base_agent", &Status::OxaAgent,
                                  "oxa_agent", &Status::OrviMon, "orvimon");
    }
};

// One counted kind of log entry: its category, the first line of its message, how many.
struct Error {
    std::string Type;
    std::string Value;
    std::int64_t Count = 0;

    bool operator==(const Error&) const = default;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&Error::Type, "type", &Error::Value, "value", &Error::Count, "count");
    }
};

// The request. The credentials only authorise it; they are never written.
struct Params {
    std::uint32_t AgentID = 0;
    std::string APIKey;
    mayday::Status Status;
    std::vector<Error> Errors;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Params::Status, "status", &Params::Errors, "errors");
    }
};

// Category, then first message line, then count.
using events = std::map<std::string, std::map<std::string, std::int64_t>>;

// The longest log line read; a longer one ends the reading of its file.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// The flags and every file's entries, joined in the order of `paths` (never merged across files).
// The flag lookup and one parser per file run in parallel.
Params Scan(const std::vector<std::string>& paths, const platform::gostd::Time& since);

// The file's counted entries: lines at level "error" with a category and a time strictly after
// `since`. The file is opened read-only, not through a final link, and only when it is a regular
// file; a missing or unreadable file, and lines that do not decode, give nothing.
std::vector<Error> parse(const std::string& path, const platform::gostd::Time& since);
// The counting of one file's bytes (what `parse` does after opening it).
std::vector<Error> parseBytes(std::string_view bytes, const platform::gostd::Time& since, const std::string& path);

// The message up to its first line feed (a message starting with one stays whole).
std::string truncate(const std::string& message);
std::vector<Error> convert(const events& counts);
Status status();

// Posts the report (Basic authorisation, JSON, 300 s, pinned, one resend through the fallback
// resolver after a failed name lookup). None when the portal answered 200.
std::optional<platform::gostd::Error> Submit(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                             const Status& status, const std::vector<Error>& errors);

}  // namespace tarvelon::updater::mayday
