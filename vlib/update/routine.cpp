#include "vlib/update/routine.h"

#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "vlib/file/json/json.h"
#include "vlib/log/log.h"
#include "vlib/state/state.h"

namespace tarvelon::vlib::update {

namespace gostd = platform::gostd;

namespace {

constexpr std::int64_t kRetryAfterSeconds = 24 * 3600;
constexpr std::int64_t kFailuresBeforePause = 3;

bool later(const gostd::Time& a, const gostd::Time& b) {
    return a.unixSeconds != b.unixSeconds ? a.unixSeconds > b.unixSeconds : a.nanoseconds > b.nanoseconds;
}

}  // namespace

gostd::Time FailureRecord::RetryAt() const {
    gostd::Time retry = LastFailure;
    retry.unixSeconds += kRetryAfterSeconds;
    return retry;
}

bool failureState::shouldSkipUpdate(const std::string& service, const std::string& version,
                                    const gostd::Time& now) const {
    const auto found = records.find(service);
    if (found == records.end()) return false;
    const FailureRecord& record = found->second;
    return record.Version == version && record.FailureCount >= kFailuresBeforePause && !later(now, record.RetryAt());
}

void failureState::recordFailure(const std::string& service, const std::string& version, const gostd::Time& now) {
    FailureRecord record = records.count(service) ? records[service] : FailureRecord{};
    if (record.Version != version) record.FailureCount = 0;
    record.Version = version;
    record.LastFailure = now;
    record.FailureCount += 1;
    records[service] = record;
    log::Warnf("recorded update failure for %s version %s (total failures: %d)", service, version, record.FailureCount);
}

void failureState::recordSuccess(const std::string& service) { records.erase(service); }

failureState loadFailureState(const std::string& path) {
    failureState state;
    auto read = json::Read(path, state.records, state::kMaxStateSize);
    if (!read) {
        if (!read.error().is(gostd::ErrorKind::notExist)) state::detail::reportLoadFailure(read.error());
        state.records.clear();
    }
    return state;
}

void saveFailureState(const std::string& path, const failureState& state) { state::Save(path, state.records); }

Versions installedVersions() { return {{"agent", kUpdaterVersion}, {"updater", kUpdaterVersion}}; }

std::optional<gostd::Error> Update(const UpdateOptions& options) {
    const std::string directory =
        options.agentDirectory.empty() ? registerconfig::AgentDirectory() : options.agentDirectory;
    auto now = options.now ? options.now : std::function<gostd::Time()>(gostd::Time::now);

    registerconfig::AgentConfig config;
    if (auto refreshed = registerconfig::RefreshConfig(config, options.loadConfig); !refreshed)
        return refreshed.error();
    if (config.Debug) log::SetLevel(static_cast<int>(log::Level::debug));
    const std::string url = gostd::Sprintf("%s/updates", config.ApiUrl);

    Versions installed = installedVersions();
    auto offers = Check(url, config.AgentId, config.ApiKey, installed, options.pause);
    if (!offers) return offers.error();

    const std::string failurePath = directory + "/" + kFailureStateFileName;
    failureState failures = loadFailureState(failurePath);
    std::vector<gostd::Error> errors;
    int applied = 0;
    for (const auto& offer : *offers) {
        const auto current = installed.find(offer.Service);
        if (current != installed.end() && current->second == offer.Version) {
            log::Warnf("skipping %s version %s", offer.Service, offer.Version);
            continue;
        }
        if (failures.shouldSkipUpdate(offer.Service, offer.Version, now())) {
            const FailureRecord& record = failures.records.at(offer.Service);
            log::Warnf("skipping %s version %s: failed %d times, will retry after %s", offer.Service, offer.Version,
                       record.FailureCount, gostd::formatRFC3339(record.RetryAt().inLocal()));
            continue;
        }
        if (auto failed = offer.Apply(true, options.package)) {
            failures.recordFailure(offer.Service, offer.Version, now());
            errors.push_back(*failed);
            continue;
        }
        failures.recordSuccess(offer.Service);
        installed[offer.Service] = offer.Version;
        ++applied;
    }
    saveFailureState(failurePath, failures);
    if (applied > 0) {
        if (auto confirmed = Confirm(url, config.AgentId, config.ApiKey, installed, options.pause)) {
            errors.push_back(*confirmed);
        }
    }
    return gostd::joinErrors(std::move(errors));
}

}  // namespace tarvelon::vlib::update
