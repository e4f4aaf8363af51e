#pragma once

// The updater's health endpoint on 127.0.0.1: "/health" answers whether the installation is
// healthy (launchd state of both services, versions, and the dates of the agent's and the
// updater's last work); every other path answers "OK". One token bucket (4 per second, at most 2)
// guards every request before any file is read or tool run, so a local flood costs nothing, and
// the server's limits (bounded_http_server.h) keep idle or malformed connections from holding it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "updater/bounded_http_server.h"
#include "updater/service_status.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::updater {

class UpdaterStateStore;

// The rate limiter: refilled continuously at `rate` tokens per second up to `burst`, full at start.
class TokenBucket {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    TokenBucket(double rate, double burst, Clock clock = {});
    // Takes a token when one is there.
    bool Allow();

private:
    double rate_;
    double burst_;
    Clock clock_;
    std::mutex mutex_;  // guards tokens_ and last_
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// The body of "/health".
struct healthStatus {
    std::string Status;
    std::map<std::string, std::string> Services;
    health::Services ServiceHealth;
    std::map<std::string, std::string> Versions;
    std::map<std::string, platform::gostd::Time> Connectivity;

    static constexpr auto jsonFields() {
        using T = healthStatus;
        return vlib::json::fields(&T::Status, "status,omitempty", &T::Services, "services,omitempty", &T::ServiceHealth,
                                  "service_health", &T::Versions, "versions,omitempty", &T::Connectivity,
                                  "connectivity,omitempty");
    }
};

// The agent's activity dates that the health answer reads from "TarvelonAgent.state".
struct AgentActivityDates {
    platform::gostd::Time SurveyUploadDate;
    platform::gostd::Time TaskCheckDate;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&AgentActivityDates::SurveyUploadDate, "survey_upload_date",
                                  &AgentActivityDates::TaskCheckDate, "task_check_date");
    }
};

struct LocalApiOptions {
    int port = 24799;
    // The agent directory, which holds "TarvelonAgent.state".
    std::string agentDirectory;
    // The updater's state; null: "/health" answers 500 (no updater to ask).
    const UpdaterStateStore* state = nullptr;
    // The services' launchd state; empty: `service::Status`.
    health::StatusFunction status;
    TokenBucket::Clock clock;
    // The current time for the 48-hour rule; empty: now.
    std::function<platform::gostd::Time()> now;
    // Read, write and idle limits of the connections, the bound of a request's head.
    HttpLimits limits;
};

class LocalApi {
public:
    explicit LocalApi(LocalApiOptions options);
    ~LocalApi();
    LocalApi(const LocalApi&) = delete;
    LocalApi& operator=(const LocalApi&) = delete;

    // Binds 127.0.0.1:<port> and serves on a thread of its own. A bind failure is logged at error
    // level ("unable to create listener at %s: %v") and returned.
    std::optional<platform::gostd::Error> Start();
    // "127.0.0.1:<port>" (the bound port once started).
    std::string address() const;
    bool started() const { return thread_.joinable(); }

    // The "/health" record at this moment (what the handler writes).
    healthStatus health();
    // The four dates, the agent's reloaded from its state file (a failed load keeps the last).
    std::map<std::string, platform::gostd::Time> getConnectivity();

private:
    LocalApiOptions options_;
    TokenBucket bucket_;
    std::unique_ptr<BoundedHttpServer> server_;
    int boundPort_ = 0;
    std::thread thread_;
    std::mutex activityMutex_;  // guards activity_, loaded and read by concurrent requests
    AgentActivityDates activity_;
};

// A plain GET of "/" at "127.0.0.1:<port>" within 1 s answered 200 (failures logged at warn level).
bool localApiAnswers(const std::string& address);

}  // namespace tarvelon::updater
