#include "updater/local_api.h"

#include <httplib.h>

#include <algorithm>

#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "updater/updater.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/file/json/json.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/state/state.h"
#include "vlib/vlib/request.h"

namespace tarvelon::updater {

namespace gostd = platform::gostd;

namespace {

constexpr double kRequestsPerSecond = 4;
constexpr double kBurst = 2;
constexpr std::int64_t kDegradedAfterSeconds = 48 * 3600;

bool before(const gostd::Time& a, const gostd::Time& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanoseconds < b.nanoseconds;
}

}  // namespace

TokenBucket::TokenBucket(double rate, double burst, Clock clock)
    : rate_(rate),
      burst_(burst),
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)),
      tokens_(burst),
      last_(clock_()) {}

bool TokenBucket::Allow() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (now > last_) {
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
        last_ = now;
    }
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

LocalApi::LocalApi(LocalApiOptions options)
    : options_(std::move(options)), bucket_(kRequestsPerSecond, kBurst, options_.clock) {
    if (!options_.status) {
        options_.status = [](const vlib::context::Context& context, const std::string& label) {
            return service::Status(context, label);
        };
    }
    if (!options_.now) options_.now = gostd::Time::now;
}

LocalApi::~LocalApi() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string LocalApi::address() const {
    return "127.0.0.1:" + std::to_string(boundPort_ != 0 ? boundPort_ : options_.port);
}

std::map<std::string, gostd::Time> LocalApi::getConnectivity() {
    AgentActivityDates dates;
    {
        std::lock_guard lock(activityMutex_);
        AgentActivityDates fresh;
        if (vlib::json::Read(options_.agentDirectory + "/TarvelonAgent.state", fresh, vlib::state::kMaxStateSize)) {
            activity_ = fresh;
        }
        dates = activity_;
    }
    std::map<std::string, gostd::Time> entries{{"survey", dates.SurveyUploadDate}, {"tasks", dates.TaskCheckDate}};
    if (options_.state != nullptr) {
        const UpdaterState state = options_.state->Snapshot();
        entries["update"] = state.UpdateCheckDate;
        entries["errors"] = state.ErrorUploadDate;
    }
    return entries;
}

healthStatus LocalApi::health() {
    healthStatus status;
    // A hung launchctl must not hold the request beyond its write limit.
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), options_.limits.write);
    health::getServices(context, options_.status, status.ServiceHealth);
    cancel();
    status.Status = "healthy";
    status.Versions = {{"agent", kUpdaterVersion}, {"updater", kUpdaterVersion}};
    status.Connectivity = getConnectivity();
    const gostd::Time now = options_.now();
    const gostd::Time threshold = gostd::Time::fromUnix(now.unixSeconds - kDegradedAfterSeconds, now.nanoseconds);
    for (const auto& [name, time] : status.Connectivity) {
        if (!before(time, threshold)) continue;
        vlib::log::Logger()
            .Info()
            .Str("name", name)
            .Str("threshold", gostd::formatRFC3339Nano(threshold))
            .Str("connectivity", gostd::formatRFC3339Nano(time))
            .Msg("connectivity degraded");
        status.Status = "degraded";
    }
    return status;
}

bool localApiAnswers(const std::string& address) {
    constexpr auto kLimit = std::chrono::seconds(1);
    vlib::log::Tracef("constructing request with %s timeout", gostd::formatDuration(kLimit));
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kLimit);
    vlib::http::Request request;
    request.Method = "GET";
    request.URL = "http://" + address + "/";
    request.Context = &context;
    vlib::http::ClientOptions plain;
    plain.proxyFromEnvironment = false;
    const vlib::http::Client client(plain);
    const auto reply = vlib::vlib::DoRequestWithClient(request, client, {.keep = 4096, .drain = 4096});
    cancel();
    if (reply.Err) {
        vlib::log::Warn(*reply.Err);
        return false;
    }
    if (reply.StatusCode != 200) {
        vlib::log::Warnf("unable to %s %s: %d %s", request.Method, request.URL, reply.StatusCode,
                         gostd::StatusText(reply.StatusCode));
        return false;
    }
    return true;
}

std::optional<gostd::Error> LocalApi::Start() {
    server_ = std::make_unique<BoundedHttpServer>(options_.limits);
    httplib::Server& handlers = server_->handlers();
    // What the answers' "Keep-Alive" header says.
    handlers.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(options_.limits.idle).count());
    handlers.set_keep_alive_max_count(options_.limits.maxRequestsPerConnection);
    // Every method and path comes here first; the limiter runs before anything else.
    handlers.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (!bucket_.Allow()) {
            response.status = 429;
            response.set_content("Too Many Requests\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.path != "/health") {
            response.status = 200;
            response.set_content("OK", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        vlib::log::Trace("retrieving updater from context");
        if (options_.state == nullptr) {
            vlib::log::Warn("unable to retrieve updater from context");
            response.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        const healthStatus status = health();
        auto encoded = vlib::json::Marshal(status);
        if (!encoded) {
            vlib::log::Warnf("unable to format service status: %v: %s", encoded.error(), vlib::json::describe(status));
            response.status = 200;
            response.set_header("Content-Type", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        response.status = 200;
        response.set_content(*encoded + "\n", "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });
    boundPort_ = server_->bind("127.0.0.1", options_.port);
    if (boundPort_ == 0) {
        const gostd::Error error("listen tcp " + address() + ": bind: address not available or already in use");
        vlib::log::Errorf("unable to create listener at %s: %v", address(), error);
        server_.reset();
        return error;
    }
    vlib::log::Infof("API server bound to %s", address());
    thread_ = std::thread([this] {
        vlib::bugsnag::Panic("updater panic", "api", [this] {
            vlib::log::Infof("starting API server at %s", address());
            if (!server_->serve()) {
                vlib::log::Errorf("unable to serve API at %s: %v", address(), gostd::Error("the server stopped"));
            }
        });
    });
    return std::nullopt;
}

}  // namespace tarvelon::updater
