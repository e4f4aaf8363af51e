#include "vlib/bugsnag/bugsnag.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"
#include "platform/foundation/value.h"
#include "platform/gostd/format.h"
#include "vlib/bugsnag/crash_monitor.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/file/file.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::bugsnag {

namespace fnd = platform::foundation;
using nlohmann::json;

namespace {

constexpr std::string_view kAgentConfig = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";
constexpr auto kThrottleInterval = std::chrono::hours(1);
constexpr const char* kNotifierName = "Tarvelon vlib";
constexpr const char* kNotifierVersion = "1.0.0";
constexpr const char* kNotifierURL = "https://tarvelon.invalid/vlib";

struct Rule {
    const char* category;
    const char* text;
};
constexpr std::array<Rule, 2> kRules{{
    {"permission error", "operation not permitted"},
    {"network error", "cert does not match pinned fingerprint"},
}};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string hostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return {};
    return name.data();
}

std::string utcText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text.data();
}

// Go's %T for the value a property-list decoder yields.
std::string goTypeName(const fnd::Value* value) {
    if (!value) return "<nil>";
    using Kind = fnd::Value::Kind;
    switch (value->kind()) {
        case Kind::null:
            return "<nil>";
        case Kind::boolean:
            return "bool";
        case Kind::integer:
            return value->asInteger() < 0 ? "int64" : "uint64";
        case Kind::unsignedInteger:
            return "uint64";
        case Kind::real:
            return "float64";
        case Kind::string:
            return "string";
        case Kind::data:
            return "[]uint8";
        case Kind::date:
            return "time.Time";
        case Kind::array:
            return "[]interface {}";
        case Kind::object:
            return "map[string]interface {}";
    }
    return "<nil>";
}

// A header value may hold only hexadecimal digits: anything else could split the request.
bool validAPIKey(const std::string& key) {
    return !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The fault in flight as Go's %v would print it.
std::string currentFaultText() {
    try {
        throw;
    } catch (const gostd::Error& error) {
        return error.text();
    } catch (const std::exception& error) {
        return error.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        return text ? text : "";
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return "unknown fault";
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string text = std::string("fault of type ") + (status == 0 && name ? name : type->name());
        std::free(name);
        return text;
    }
}

Transport httpTransport(std::chrono::milliseconds limit) {
    auto client = std::make_shared<http::Client>(certpinning::NewHTTPClient(false, false));
    return [client, limit](const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body) -> std::optional<gostd::Error> {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
        http::Request request{.Method = "POST", .URL = url, .Body = std::string_view(body), .Context = &ctx};
        for (const auto& [name, value] : headers) request.Headers.Set(name, value);
        std::string reply;
        auto response = client->Do(request, http::intoString(reply, 4096, 1 << 20));
        cancel();
        if (!response) return response.error();
        if (response->StatusCode / 100 != 2) return gostd::Error("unexpected status " + response->Status);
        return std::nullopt;
    };
}

json framesJSON(const std::vector<StackFrame>& frames) {
    json out = json::array();
    for (const auto& frame : frames) {
        out.push_back({{"method", frame.method.empty() ? "?" : frame.method},
                       {"file", frame.file.empty() ? "?" : frame.file},
                       {"lineNumber", 0},
                       {"inProject", frame.inProject}});
    }
    return out;
}

}  // namespace

struct Reporter::State {
    ReporterOptions options;
    command::Runner* runner = nullptr;
    // Global metadata tabs and the user.
    json metadata = json::object();
    std::string userID;
    std::string userName;
    std::string crashCategory = "crash";
    ReportFilter filter;
    std::map<ThrottleKey, ThrottleEntry> throttle;
    // Set by Configure.
    bool configured = false;
    std::string apiKey;
    std::string product;
    std::string version;
    std::string sessionID;
    std::string sessionStart;
    std::uint64_t handled = 0;
    std::uint64_t unhandled = 0;

    std::chrono::system_clock::time_point now() const {
        return options.now ? options.now() : std::chrono::system_clock::now();
    }
};

std::string rewriteCategory(const std::string& category, const std::optional<std::string>& errorText) {
    if (!errorText) return category;
    for (const auto& rule : kRules) {
        if (errorText->find(rule.text) != std::string::npos) return rule.category;
    }
    return category;
}

gostd::Result<std::string> readAgentConfigValue(const std::string& key) {
    const std::string path = fnd::rootedPath(std::string(kAgentConfig));
    auto opened = file::Open(path, O_RDONLY, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    std::string bytes;
    std::array<char, 8192> buffer{};
    for (;;) {
        const ssize_t n = ::read(opened->fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return gostd::Unexpected(gostd::Errorf("unable to read %s: %w", path, gostd::Error::fromErrno(errno)));
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        // An agent configuration is a few hundred bytes; refuse to hold a huge file.
        if (bytes.size() > (1u << 20))
            return gostd::Unexpected(gostd::Errorf("unable to parse %s: file too large", path));
    }
    log::Tracef("parsing %s", path);
    fnd::Value record;
    try {
        record = fnd::parsePropertyList(bytes);
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Errorf("unable to parse %s: %w", path, gostd::Error(error.what())));
    }
    const fnd::Value* value = record.isObject() ? record.find(key) : nullptr;
    if (value && value->kind() == fnd::Value::Kind::string) return value->asString();
    if (value && value->kind() == fnd::Value::Kind::integer && value->asInteger() >= 0) {
        return std::to_string(value->asInteger());
    }
    if (value && value->kind() == fnd::Value::Kind::unsignedInteger) return std::to_string(value->asUnsignedInteger());
    return gostd::Unexpected(
        gostd::Errorf("unable to parse %s: unable to convert %s to string", key, goTypeName(value)));
}

namespace {

struct Identity {
    std::string agentID;
    std::string accountKey;
    std::string organizationKey;
};

std::string readLogged(const char* traceLine, const char* key, const char* failure) {
    log::Trace(traceLine);
    auto value = readAgentConfigValue(key);
    if (value) return *value;
    if (!value.error().is(gostd::ErrorKind::notExist)) log::Debugf(failure, value.error());
    return {};
}

Identity readIdentity() {
    Identity identity;
    identity.agentID = readLogged("retrieving agent ID", "AgentID", "unable to retrieve agent ID: %v");
    identity.accountKey = readLogged("retrieving account key", "AccountKey", "unable to retrieve account key: %v");
    identity.organizationKey =
        readLogged("retrieving organization key", "OrganizationKey", "unable to retrieve organization key: %v");
    return identity;
}

}  // namespace

Reporter::Reporter(ReporterOptions options) : state_(std::make_unique<State>()) {
    const auto& current = settings::Get();
    if (options.notifyEndpoint.empty()) options.notifyEndpoint = current.errorReportingNotifyEndpoint;
    if (options.sessionsEndpoint.empty()) options.sessionsEndpoint = current.errorReportingSessionsEndpoint;
    if (options.sendTimeout.count() <= 0) options.sendTimeout = current.errorReportingSendTimeout;
    if (!options.transport) options.transport = httpTransport(options.sendTimeout);
    state_->runner = options.runner ? options.runner : &command::systemRunner();
    state_->options = std::move(options);

    const Identity identity = readIdentity();
    log::Trace("retrieving operating system version");
    std::string osVersion;
    auto version = state_->runner->ExecuteWithTimeout(std::chrono::seconds(1), "sw_vers", {"-productVersion"});
    if (version) {
        osVersion = "macOS " + std::string(command::trimSpace(*version));
    } else {
        log::Debugf("unable to retrieve operating system version: %v", version.error());
    }
    // The account key is the secret agents register with: it stays out of reports.
    state_->metadata["User"] = {{"organization", identity.organizationKey}};
    state_->metadata["Device"] = {{"architecture", "amd64"}, {"osVersion", osVersion}};
    state_->userID = identity.agentID;
    state_->userName = hostName();
}

Reporter::~Reporter() = default;

void Reporter::Configure(const std::string& product, const std::string& version, const std::string& crashCategory,
                         const std::string& apiKey, const std::vector<ConfigureOption>& options) {
    // First of all: a worker whose watcher is gone must not go on working.
    bindWorkerToWatcher();
    {
        std::lock_guard lock(mutex_);
        if (!crashCategory.empty()) state_->crashCategory = lower(crashCategory);
        configuration config;
        for (const auto& option : options) option(config);
        state_->filter = config.filter;
        log::Tracef("configuring BugSnag for %s version %s", product, version);
        state_->product = product;
        state_->version = version;
        if (apiKey.empty()) {
            log::Debug("no BugSnag API key: reports are only logged");
        } else if (!validAPIKey(apiKey)) {
            log::Warn("BugSnag API key is not hexadecimal: reports are only logged");
        } else {
            state_->apiKey = apiKey;
        }
        state_->configured = true;
    }
    crashHandler();
}

void Reporter::crashHandler() {
    std::string category;
    {
        std::lock_guard lock(mutex_);
        category = state_->crashCategory;
    }
    try {
        log::Trace("constructing BugSnag notifier");
        log::Trace("constructing BugSnag session");
        log::Trace("constructing BugSnag event arguments");
        log::Trace("registering BugSnag session");
        {
            std::lock_guard lock(mutex_);
            const auto started = state_->now();
            std::array<unsigned char, 16> random{};
            std::FILE* source = std::fopen("/dev/urandom", "rb");
            if (source) {
                if (std::fread(random.data(), 1, random.size(), source) != random.size()) random = {};
                std::fclose(source);
            }
            std::string id;
            for (std::size_t i = 0; i < random.size(); ++i) {
                if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
                id += gostd::Sprintf("%02x", static_cast<unsigned>(random[i]));
            }
            state_->sessionID = id;
            state_->sessionStart = utcText(started);
            if (!state_->apiKey.empty()) {
                const auto minute = std::chrono::floor<std::chrono::minutes>(started);
                json body = {
                    {"notifier", {{"name", kNotifierName}, {"url", kNotifierURL}, {"version", kNotifierVersion}}},
                    {"app", {{"releaseStage", "production"}, {"type", state_->product}, {"version", state_->version}}},
                    {"device", {{"hostname", state_->userName}, {"osName", "darwin"}}},
                    {"sessionCounts", json::array({{{"startedAt", utcText(minute)}, {"sessionsStarted", 1}}})},
                };
                auto failure = state_->options.transport(state_->options.sessionsEndpoint,
                                                         {{"Content-Type", "application/json"},
                                                          {"Bugsnag-Api-Key", state_->apiKey},
                                                          {"Bugsnag-Payload-Version", "1.0"},
                                                          {"Bugsnag-Sent-At", utcText(state_->now())}},
                                                         body.dump());
                if (failure) log::Warnf("unable to send BugSnag session: %v", *failure);
            }
        }
        log::Trace("monitoring panics in BugSnag process wrapper");
        if (!state_->options.monitorCrashes) return;
        if (isCrashWorker()) {
            installWorkerHandlers();
            return;
        }
        const auto failure = runWatcher([this](const std::string& text) { HandleCrash(text); });
        log::Logger()
            .Error()
            .Str("category", rewriteCategory(category, failure.text()))
            .Msgf("unable to monitor panics in BugSnag process wrapper: %v", failure);
    } catch (...) {
        const std::string fault = currentFaultText();
        log::Logger()
            .Error()
            .Str("category", rewriteCategory(category, fault))
            .Msgf("%v: %s", fault, formatStack(captureStack(0)));
    }
}

void Reporter::Warn(std::string category, const std::string& component, const std::optional<gostd::Error>& error,
                    const std::vector<ReportOption>& options) {
    category = rewriteCategory(category, error ? std::optional(error->text()) : std::nullopt);
    log::Logger().Warn().Str("category", category).Str("component", component).Msgf("%v", error);
    report("warning", category, component, error, options);
}

void Reporter::Error(std::string category, const std::string& component, const std::optional<gostd::Error>& error,
                     const std::vector<ReportOption>& options) {
    category = rewriteCategory(category, error ? std::optional(error->text()) : std::nullopt);
    log::Logger().Error().Str("category", category).Str("component", component).Msgf("%v", error);
    report("error", category, component, error, options);
}

bool Reporter::Panic(const std::string& category, const std::string& component, const std::function<void()>& work,
                     const std::vector<ReportOption>& options) {
    try {
        work();
        return true;
    } catch (...) {
        const std::string fault = currentFaultText();
        const std::string rewritten = rewriteCategory(category, fault);
        log::Logger()
            .Error()
            .Str("category", rewritten)
            .Str("component", component)
            .Msgf("%v: %s", fault, formatStack(captureStack(0)));
        report("error", rewritten, component, gostd::Error(fault), options);
        return false;
    }
}

bool Reporter::throttle(const std::string& category, const std::string& component) {
    std::lock_guard lock(mutex_);
    auto& entry = state_->throttle[ThrottleKey{category, component}];
    const auto now = state_->now();
    if (entry.LastSent != std::chrono::system_clock::time_point{} && now - entry.LastSent < kThrottleInterval) {
        ++entry.Suppressed;
        log::Logger()
            .Trace()
            .Str("category", category)
            .Str("component", component)
            .Uint("suppressed", entry.Suppressed)
            .Msg("throttling BugSnag event");
        return false;
    }
    log::Logger()
        .Trace()
        .Str("category", category)
        .Str("component", component)
        .Uint("suppressed", entry.Suppressed)
        .Msg("sending BugSnag event");
    entry = ThrottleEntry{now, 0};
    return true;
}

namespace {

// The event's user and global tabs, set on every report before it leaves.
void applyGlobals(json& event, const json& metadata, const std::string& userID, const std::string& userName) {
    event["user"] = {{"id", userID}, {"name", userName}};
    for (const auto& [tab, entries] : metadata.items()) {
        for (const auto& [key, value] : entries.items()) event["metaData"][tab][key] = value;
    }
}

}  // namespace

// Sends one event; called under the lock. The body passes through the registered secrets first.
static std::optional<gostd::Error> sendEvent(const ReporterOptions& options, const std::string& apiKey,
                                             const json& event, std::chrono::system_clock::time_point now) {
    json body = {
        {"apiKey", apiKey},
        {"notifier", {{"name", kNotifierName}, {"url", kNotifierURL}, {"version", kNotifierVersion}}},
        {"events", json::array({event})},
    };
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string buffer;
    const std::string redacted(log::replaceSecrets(text, log::GlobalRedactWriter().Secrets(), buffer));
    return options.transport(options.notifyEndpoint,
                             {{"Content-Type", "application/json"},
                              {"Bugsnag-Api-Key", apiKey},
                              {"Bugsnag-Payload-Version", "4"},
                              {"Bugsnag-Sent-At", utcText(now)}},
                             redacted);
}

void Reporter::report(const std::string& severity, std::string category, const std::string& component,
                      const std::optional<gostd::Error>& error, const std::vector<ReportOption>& options) {
    if (!throttle(category, component)) return;
    // Leave out this function and the reporter's entry point.
    const auto frames = captureStack(2);
    std::lock_guard lock(mutex_);
    log::Trace("constructing BugSnag event arguments");
    json event = {
        {"payloadVersion", "4"},
        {"severity", severity},
        {"severityReason", {{"type", "handledError"}}},
        {"unhandled", false},
        {"exceptions", json::array({{{"errorClass", category},
                                     {"message", gostd::Sprintf("%v", error)},
                                     {"stacktrace", framesJSON(frames)}}})},
        {"app", {{"releaseStage", "production"}, {"type", state_->product}, {"version", state_->version}}},
        {"device", {{"hostname", state_->userName}}},
        {"metaData", json::object()},
    };
    if (!component.empty()) event["metaData"]["Extra"]["componentName"] = component;
    for (const auto& option : options) {
        for (const auto& [key, value] : option.extra) event["metaData"]["Extra"][key] = value;
        if (option.eventData) {
            auto [name, value] = option.eventData();
            if (!name.empty()) event[name] = value;
        }
    }
    log::Tracef("reporting %s BugSnag event", category);
    if (!state_->configured || state_->apiKey.empty()) return;
    ++state_->handled;
    if (!state_->sessionID.empty()) {
        event["session"] = {{"id", state_->sessionID},
                            {"startedAt", state_->sessionStart},
                            {"events", {{"handled", state_->handled}, {"unhandled", state_->unhandled}}}};
    }
    applyGlobals(event, state_->metadata, state_->userID, state_->userName);
    if (auto failure = sendEvent(state_->options, state_->apiKey, event, state_->now())) {
        log::Warnf("unable to report %s BugSnag event: %v", category, *failure);
    }
}

void Reporter::HandleCrash(const std::string& raw) {
    const std::string text(command::trimSpace(raw));
    if (text.empty()) return;
    log::Trace("parsing panic in BugSnag process wrapper");
    const auto parsed = parseCrash(text);
    const std::string message = parsed ? parsed->message : text;
    std::lock_guard lock(mutex_);
    const std::string category = rewriteCategory(state_->crashCategory, message);
    log::Logger().Error().Str("category", category).Msgf("%v", message);
    if (state_->filter && state_->filter(text)) {
        log::Tracef("suppressing filtered %s BugSnag event", category);
        return;
    }
    log::Tracef("reporting %s BugSnag event", category);
    if (!state_->configured || state_->apiKey.empty()) return;
    ++state_->unhandled;
    json event = {
        {"payloadVersion", "4"},
        {"severity", "error"},
        {"severityReason", {{"type", "unhandledPanic"}}},
        {"unhandled", true},
        {"exceptions",
         json::array({{{"errorClass", category},
                       {"message", message},
                       {"stacktrace", framesJSON(parsed ? parsed->frames : std::vector<StackFrame>{})}}})},
        {"app", {{"releaseStage", "production"}, {"type", state_->product}, {"version", state_->version}}},
        {"device", {{"hostname", state_->userName}}},
        {"metaData", json::object()},
    };
    if (!state_->sessionID.empty()) {
        event["session"] = {{"id", state_->sessionID},
                            {"startedAt", state_->sessionStart},
                            {"events", {{"handled", state_->handled}, {"unhandled", state_->unhandled}}}};
    }
    applyGlobals(event, state_->metadata, state_->userID, state_->userName);
    if (auto failure = sendEvent(state_->options, state_->apiKey, event, state_->now())) {
        log::Warnf("unable to report %s BugSnag event: %v", category, *failure);
    }
}

void Reporter::MetaData(const std::string& tab, const extraMetadata& entries) {
    std::lock_guard lock(mutex_);
    // As Go prints a map: "map[key:value ...]" in key order.
    std::string shown = "map[";
    for (const auto& [key, value] : entries) {
        if (shown.size() > 4) shown += ' ';
        shown += key + ":" + (value.is_string() ? value.get<std::string>() : value.dump());
    }
    shown += "]";
    log::Tracef("updating BugSnag metadata: %s=%s", tab, shown);
    for (const auto& [key, value] : entries) state_->metadata[tab][key] = value;
}

void Reporter::User(const std::string& id) {
    std::lock_guard lock(mutex_);
    log::Tracef("updating BugSnag user: %s", id);
    state_->userID = id;
    state_->userName = hostName();
}

void Reporter::Refresh() {
    const Identity identity = readIdentity();
    User(identity.agentID);
    MetaData("User", {{"organization", identity.organizationKey}});
}

ThrottleEntry Reporter::throttleEntry(const ThrottleKey& key) const {
    std::lock_guard lock(mutex_);
    auto found = state_->throttle.find(key);
    return found == state_->throttle.end() ? ThrottleEntry{} : found->second;
}

json Reporter::globalMetadata() const {
    std::lock_guard lock(mutex_);
    return state_->metadata;
}

std::pair<std::string, std::string> Reporter::user() const {
    std::lock_guard lock(mutex_);
    return {state_->userID, state_->userName};
}

ReportOption WithExtra(extraMetadata entries) { return ReportOption{std::move(entries), {}}; }

ConfigureOption WithReportFilter(ReportFilter filter) {
    return [filter = std::move(filter)](configuration& config) { config.filter = filter; };
}

Reporter& Default() {
    // Never destroyed: reports may come from threads that outlive static destruction.
    static Reporter* reporter = new Reporter();
    return *reporter;
}

void Configure(const std::string& product, const std::string& version, const std::string& crashCategory,
               const std::string& apiKey, const std::vector<ConfigureOption>& options) {
    Default().Configure(product, version, crashCategory, apiKey, options);
}
void Warn(const std::string& category, const std::string& component, const std::optional<gostd::Error>& error,
          const std::vector<ReportOption>& options) {
    Default().Warn(category, component, error, options);
}
void Error(const std::string& category, const std::string& component, const std::optional<gostd::Error>& error,
           const std::vector<ReportOption>& options) {
    Default().Error(category, component, error, options);
}
bool Panic(const std::string& category, const std::string& component, const std::function<void()>& work,
           const std::vector<ReportOption>& options) {
    return Default().Panic(category, component, work, options);
}
void MetaData(const std::string& tab, const extraMetadata& entries) { Default().MetaData(tab, entries); }
void User(const std::string& id) { Default().User(id); }
void Refresh() { Default().Refresh(); }

}  // namespace tarvelon::vlib::bugsnag
