#include "updater/updater.h"

#include <charconv>
#include <chrono>
#include <random>

#include "platform/foundation/root_path.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "updater/local_api.h"
#include "updater/mayday.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/file/json/json.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/state/state.h"
#include "vlib/update/package.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::updater {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
namespace registerconfig = vlib::registerconfig;

namespace {

constexpr auto kRegistrationRetry = std::chrono::seconds(60);
constexpr int kRegistrationAttemptsPerHour = 60;
constexpr auto kHelperLimit = std::chrono::hours(1);
constexpr int kStartDelayRange = 900;
constexpr auto kCycleBase = std::chrono::seconds(1800);
constexpr int kCycleDelayRange = 900;

std::string rootFolder() {
    std::string root = fnd::rootedPath("/");
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// The helper's exit status from a failed run: N for "exit status N", -1 when a signal ended it,
// none when it never ran.
std::optional<int> helperExitStatus(const gostd::Error& error, std::string* linkText) {
    const std::string& text = error.text();
    constexpr std::string_view kExit = "exit status ";
    if (text.starts_with(kExit)) {
        int status = 0;
        const char* begin = text.data() + kExit.size();
        const char* end = text.data() + text.size();
        const auto [at, problem] = std::from_chars(begin, end, status);
        if (problem == std::errc() && at == end && begin != end) {
            *linkText = text;
            return status;
        }
    }
    if (text.starts_with("signal: ")) {
        *linkText = text;
        return -1;
    }
    for (const auto& cause : error.causes()) {
        if (auto status = helperExitStatus(cause, linkText)) return status;
    }
    return std::nullopt;
}

// What the run printed: the runner's failure reads "unable to execute <line>: <exit>: <output>".
std::string helperOutput(const gostd::Error& error, const std::string& exitText) {
    const std::string marker = ": " + exitText + ": ";
    const auto at = error.text().find(marker);
    if (at == std::string::npos) return {};
    return std::string(vlib::command::trimSpace(std::string_view(error.text()).substr(at + marker.size())));
}

struct CycleOutcome {
    std::optional<gostd::Error> error;
    bool report = false;
};

CycleOutcome mapHelperOutcome(const gostd::Result<std::string>& ran) {
    if (ran) return {};
    std::string exitText;
    const auto status = helperExitStatus(ran.error(), &exitText);
    if (!status) return {ran.error(), true};
    const char* text = nullptr;
    bool report = false;
    switch (*status) {
        case 1:
            return {};
        case 2:
            text = "configuration error";
            break;
        case 4:
            text = "encountered a network failure";
            break;
        case 5:
            text = "authentication failed";
            break;
        case 6:
            text = "invalid manifest";
            break;
        case 7:
            text = "installation failed";
            report = true;
            break;
        default:
            // The runner's text already reads "unable to execute <line>: <exit>[: <output>]".
            return {ran.error(), false};
    }
    const std::string output = helperOutput(ran.error(), exitText);
    const gostd::Error base(text);
    if (output.empty()) return {base, report};
    return {gostd::Errorf("%w: %s", base, output), report};
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// State

UpdaterStateStore::UpdaterStateStore(std::string path) : path_(std::move(path)) {}

void UpdaterStateStore::Load() {
    UpdaterState loaded;
    auto read = vlib::json::Read(path_, loaded, vlib::state::kMaxStateSize);
    if (!read) {
        if (!read.error().is(gostd::ErrorKind::notExist)) vlib::state::detail::reportLoadFailure(read.error());
        // Unreadable or corrupt: as if there were no file.
        loaded = UpdaterState{};
    }
    std::lock_guard lock(mutex_);
    state_ = loaded;
}

UpdaterState UpdaterStateStore::Snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void UpdaterStateStore::Update(const std::function<void(UpdaterState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
    vlib::state::Save(path_, state_);
}

void UpdaterStateStore::MigrateThreshold() {
    std::lock_guard lock(mutex_);
    if (!state_.Threshold) return;
    state_.ErrorUploadCount += 1;
    state_.ErrorUploadDate = *state_.Threshold;
    state_.Threshold.reset();
    vlib::state::Save(path_, state_);
}

// ------------------------------------------------------------------------------------------------
// Service definition and configuration

platform::launchd::ServiceDefinition GetUpdaterServiceConfig() {
    platform::launchd::ServiceDefinition definition;
    definition.Name = kUpdaterServiceLabel;
    definition.DisplayName = "Tarvelon Updater Service";
    definition.Description = "Keeps the Tarvelon Agent up to date";
    definition.WorkingDirectory = registerconfig::AgentDirectory();
    definition.KeepAlive = true;
    definition.RunAtLoad = true;
    definition.LaunchdConfig = platform::launchd::standardPropertyList;
    return definition;
}

std::vector<std::string> helperEnvironment(const std::string& root) {
    if (root.empty()) return {"PATH=/bin:/usr/bin"};
    return {"PATH=" + root + "/bin:" + root + "/usr/bin", "TARVELON_ROOT=" + root};
}

// ------------------------------------------------------------------------------------------------
// The loop

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)),
      agentDirectory_(options_.agentDirectory.empty() ? registerconfig::AgentDirectory() : options_.agentDirectory),
      helperPath_(options_.helperPath),
      state_(agentDirectory_ + "/" + kUpdaterStateFileName) {
    if (options_.runner == nullptr) options_.runner = &vlib::command::systemRunner();
    if (options_.sleeper == nullptr) options_.sleeper = &vlib::context::systemSleeper();
    if (!options_.draw) {
        auto generator = std::make_shared<std::mt19937_64>(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()));
        auto guard = std::make_shared<std::mutex>();
        options_.draw = [generator, guard](int bound) {
            std::lock_guard lock(*guard);
            return std::uniform_int_distribution<int>(0, bound - 1)(*generator);
        };
    }
    if (!options_.report) {
        options_.report = [](const std::string& category, const std::string& component, const gostd::Error& error) {
            vlib::bugsnag::Error(category, component, error);
        };
    }
}

Updater::~Updater() = default;

std::chrono::seconds Updater::startDelay() { return std::chrono::seconds(options_.draw(kStartDelayRange)); }

std::chrono::seconds Updater::cycleDelay() {
    return kCycleBase + std::chrono::seconds(options_.draw(kCycleDelayRange));
}

bool Updater::Initialize() {
    if (helperPath_.empty()) helperPath_ = vlib::update::executableDirectory() + "/" + kHelperFileName;
    vlib::log::Infof("starting TarvelonUpdater version %s", kUpdaterVersion);
    int attempts = 0;
    while (!config_.IsRegistered()) {
        std::optional<gostd::Error> lastError;
        auto loaded = options_.loadConfig ? options_.loadConfig(config_) : registerconfig::Load(config_);
        if (!loaded) {
            lastError = loaded.error();
            vlib::log::Warn(loaded.error());
        }
        if (config_.Debug) vlib::log::SetLevel(static_cast<int>(vlib::log::Level::debug));
        if (config_.IsRegistered()) break;
        ++attempts;
        vlib::log::Debugf("agent not registered, retrying in %s", gostd::formatDuration(kRegistrationRetry));
        if (attempts == kRegistrationAttemptsPerHour) {
            vlib::log::Errorf("agent not registered after %s: %v", gostd::formatDuration(std::chrono::hours(1)),
                              lastError);
        }
        if (options_.sleeper->Sleep(options_.context, kRegistrationRetry)) return false;
    }
    return true;
}

void Updater::recordUpdateCheck() {
    const gostd::Time now = gostd::Time::now();
    state_.Update([&now](UpdaterState& state) {
        state.UpdateCheckCount += 1;
        state.UpdateCheckDate = now;
    });
}

std::optional<gostd::Error> Updater::UpdateCheck() {
    if (auto refreshed = registerconfig::RefreshConfig(config_, options_.loadConfig); !refreshed)
        vlib::log::Warn(refreshed.error());
    vlib::log::Debug("checking for agent updates");
    if (!config_.IsRegistered()) {
        const gostd::Error error("unable to check for agent updates: agent not registered");
        vlib::log::Error(error);
        return error;
    }
    vlib::command::Command command;
    command.program = helperPath_;
    command.args = {"update"};
    command.environment = helperEnvironment(rootFolder());
    // The helper stops this very service; in a session of its own it outlives that.
    command.newSession = true;
    auto [context, cancel] = vlib::context::WithTimeout(options_.context, kHelperLimit);
    const auto ran = options_.runner->Run(context, command);
    cancel();
    const CycleOutcome outcome = mapHelperOutcome(ran);
    if (!outcome.error) {
        recordUpdateCheck();
        return std::nullopt;
    }
    if (outcome.report) {
        options_.report("update failed", "updater", *outcome.error);
    } else {
        vlib::log::Error(*outcome.error);
    }
    return outcome.error;
}

void Updater::Cycle() {
    vlib::bugsnag::Panic("updater panic", "updater", [this] { UpdateCheck(); });
    if (options_.reportErrors) {
        options_.reportErrors(*this);
    } else {
        reportErrors(*this, serviceLogs(agentDirectory_));
    }
}

std::vector<std::string> serviceLogs(const std::string& agentDirectory) {
    return {agentDirectory + "/TarvelonAgent.log", agentDirectory + "/Oxa/Oxa.log",
            agentDirectory + "/TarvelonUpdater.log", agentDirectory + "/vUpdate.log"};
}

void reportErrors(Updater& updater, const std::vector<std::string>& logs) {
    vlib::log::Debugf("scanning %d files for critical errors", logs.size());
    const mayday::Params found = mayday::Scan(logs, updater.state().Snapshot().ErrorUploadDate);
    const gostd::Time scanned = gostd::Time::now();
    if (found.Errors.empty()) {
        vlib::log::Debug("no critical errors identified");
        updater.state().Update([&scanned](UpdaterState& state) { state.ErrorUploadDate = scanned; });
        return;
    }
    vlib::log::Debugf("submitting %d critical errors to portal", found.Errors.size());
    const auto& config = updater.config();
    if (auto failed = mayday::Submit(gostd::Sprintf("%s/mayday", config.ApiUrl), config.AgentId, config.ApiKey,
                                     found.Status, found.Errors)) {
        vlib::log::Warnf("unable to submit %d critical errors to portal: %v", found.Errors.size(), *failed);
        return;
    }
    updater.state().Update([&scanned](UpdaterState& state) {
        state.ErrorUploadCount += 1;
        state.ErrorUploadDate = scanned;
    });
}

void Updater::RunUpdate() {
    vlib::useragent::Initialize("TarvelonUpdater", kUpdaterVersion, "darwin");
    if (!Initialize()) return;
    state_.Load();
    state_.MigrateThreshold();
    if (auto failed = startLocalApi()) vlib::log::Warnf("failed to start local api: %v", *failed);
    if (options_.sleeper->Sleep(options_.context, startDelay())) return;
    while (true) {
        Cycle();
        const auto delay = cycleDelay();
        vlib::log::Debugf("next agent update check in %s", gostd::formatDuration(delay));
        if (options_.sleeper->Sleep(options_.context, delay)) return;
    }
}

// ------------------------------------------------------------------------------------------------
// The health endpoint

std::optional<gostd::Error> Updater::startLocalApi() {
    if (isApiRunning()) return std::nullopt;
    LocalApiOptions api;
    api.port = options_.apiPort >= 0 ? options_.apiPort : vlib::settings::Get().updaterHealthPort;
    api.agentDirectory = agentDirectory_;
    api.state = &state_;
    api.clock = options_.apiClock;
    auto listener = std::make_unique<LocalApi>(std::move(api));
    if (auto failed = listener->Start()) return failed;
    apiListener_ = std::move(listener);
    return std::nullopt;
}

bool Updater::isApiRunning() {
    if (!apiListener_ || !apiListener_->started()) return false;
    return localApiAnswers(apiListener_->address());
}

std::optional<gostd::Error> Updater::LocalApiServiceToggle() {
    if (isApiRunning()) return std::nullopt;
    apiListener_.reset();
    return startLocalApi();
}

std::string Updater::apiAddress() const {
    return apiListener_ && apiListener_->started() ? apiListener_->address() : std::string();
}

}  // namespace tarvelon::updater
