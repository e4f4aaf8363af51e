#include "app/registration/agent_config_checker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <string_view>
#include <utility>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;

namespace {

constexpr std::array<std::pair<std::string_view, AgentConfigCheckError>, 5> kAgentConfigErrorCases = {{
    {"invalid", AgentConfigCheckError::invalid},
    {"fileNotFound", AgentConfigCheckError::fileNotFound},
    {"invalidFile", AgentConfigCheckError::invalidFile},
    {"invalidPlist", AgentConfigCheckError::invalidPlist},
    {"keyNotFound", AgentConfigCheckError::keyNotFound},
}};

fnd::Date agentConfigDateOf(const struct statx_timestamp& stamp) {
    return fnd::Date::fromUnixTime(static_cast<double>(stamp.tv_sec) + static_cast<double>(stamp.tv_nsec) / 1e9);
}

}  // namespace

std::optional<AgentConfigCheckError> AgentConfigCheckResult::error() const {
    if (const auto* error = std::get_if<AgentConfigCheckError>(&value_)) return *error;
    return std::nullopt;
}

AgentConfigChecker::AgentConfigChecker()
    : AgentConfigChecker(fnd::systemClock(), &AgentConfigChecker::fileAttributes) {}

AgentConfigChecker::AgentConfigChecker(fnd::Clock clock, AttributesReader attributes)
    : clock_(std::move(clock)), attributes_(std::move(attributes)) {}

std::string AgentConfigChecker::configPath() { return common::agentDirectory().path() + "/AgentConfig.plist"; }

std::optional<AgentConfigChecker::FileAttributes> AgentConfigChecker::fileAttributes(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME, &st) != 0) {
        return std::nullopt;
    }
    FileAttributes attributes;
    if ((st.stx_mask & STATX_MTIME) != 0) attributes.modificationDate = agentConfigDateOf(st.stx_mtime);
    if ((st.stx_mask & STATX_BTIME) != 0) attributes.creationDate = agentConfigDateOf(st.stx_btime);
    return attributes;
}

AgentConfigCheckResult AgentConfigChecker::check() {
    const std::string path = configPath();
    if (lastResult_ && lastResult_->kind() == AgentConfigCheckResult::Case::success && lastModificationTime_) {
        const auto attributes = attributes_(path);
        if (attributes && attributes->modificationDate == lastModificationTime_) return *lastResult_;
    }
    // The date is taken before the content: a write in between then leaves a newer date on disk
    // than the one stored, and the next check reads again rather than keeping older content.
    const auto attributes = attributes_(path);
    lastModificationTime_ = attributes ? attributes->modificationDate : std::nullopt;
    lastResult_ = readAgentConfig();
    return *lastResult_;
}

AgentConfigCheckResult AgentConfigChecker::readAgentConfig() const {
    using Result = AgentConfigCheckResult;
    const std::string path = configPath();
    if (!fnd::fileExists(path)) return Result::failure(AgentConfigCheckError::fileNotFound);

    std::string content;
    try {
        // Refuses anything but a regular file without blocking: a FIFO there cannot stall a request.
        content = fnd::readFile(path);
    } catch (const std::exception&) {
        return Result::failure(AgentConfigCheckError::invalidFile);
    }

    fnd::Value plist;
    try {
        plist = fnd::parsePropertyList(content);
    } catch (const std::exception&) {
        return Result::failure(AgentConfigCheckError::invalidPlist);
    }
    if (!plist.isObject()) return Result::failure(AgentConfigCheckError::invalidPlist);

    const fnd::Value* agentIDValue = plist.find("AgentID");
    std::int64_t agentID = 0;
    try {
        if (agentIDValue == nullptr) return Result::failure(AgentConfigCheckError::keyNotFound);
        agentID = fnd::decodeValue<std::int64_t>(*agentIDValue);
    } catch (const fnd::DecodingError&) {
        return Result::failure(AgentConfigCheckError::keyNotFound);
    }
    if (agentID == 0) {
        return isRecentlyCreated() ? Result::initializing() : Result::failure(AgentConfigCheckError::invalid);
    }

    AgentConfigData data;
    data.agentID = agentID;
    if (const fnd::Value* apps = plist.find("ExternalApps")) {
        try {
            data.externalApps = fnd::decodeValue<std::vector<std::string>>(*apps);
        } catch (const fnd::DecodingError&) {
            // Any other type simply leaves the list out.
        }
    }
    return Result::success(std::move(data));
}

bool AgentConfigChecker::isRecentlyCreated() const {
    const auto attributes = attributes_(configPath());
    if (!attributes || !attributes->creationDate) return false;
    return clock_().timeIntervalSince(*attributes->creationDate) < kFreshnessSeconds;
}

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

app::AgentConfigCheckError Codable<app::AgentConfigCheckError>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    const std::string_view key =
        keyed.oneKeyCase({"invalid", "fileNotFound", "invalidFile", "invalidPlist", "keyNotFound"});
    keyed.nested(key).keyed();
    for (const auto& [name, error] : app::kAgentConfigErrorCases) {
        if (name == key) return error;
    }
    return app::AgentConfigCheckError::invalid;  // unreachable: oneKeyCase answers one of the names
}

Value Codable<app::AgentConfigCheckError>::encode(app::AgentConfigCheckError error) {
    for (const auto& [name, value] : app::kAgentConfigErrorCases) {
        if (value == error) return oneKeyValue(std::string(name));
    }
    throw EncodingError("AgentConfigCheckError out of range");
}

app::AgentConfigCheckResult Codable<app::AgentConfigCheckResult>::decode(const Decoder& decoder) {
    using Result = app::AgentConfigCheckResult;
    const KeyedDecoder keyed = decoder.keyed();
    const std::string_view key = keyed.oneKeyCase({"success", "failure", "initializing"});
    const KeyedDecoder payload = keyed.nested(key).keyed();
    if (key == "success") return Result::success(payload.decode<app::AgentConfigData>("_0"));
    if (key == "failure") return Result::failure(payload.decode<app::AgentConfigCheckError>("_0"));
    return Result::initializing();
}

Value Codable<app::AgentConfigCheckResult>::encode(const app::AgentConfigCheckResult& result) {
    using Case = app::AgentConfigCheckResult::Case;
    KeyedEncoder payload;
    switch (result.kind()) {
        case Case::success:
            payload.encode("_0", *result.data());
            return oneKeyValue("success", std::move(payload).finish());
        case Case::failure:
            payload.encode("_0", *result.error());
            return oneKeyValue("failure", std::move(payload).finish());
        case Case::initializing:
            break;
    }
    return oneKeyValue("initializing");
}

}  // namespace tarvelon::platform::foundation
