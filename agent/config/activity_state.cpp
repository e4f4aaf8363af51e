#include "agent/config/activity_state.h"

#include "agent/config/agent_config.h"
#include "vlib/file/json/json.h"
#include "vlib/log/log.h"
#include "vlib/state/state.h"

namespace tarvelon::agent {

ActivityRecord::ActivityRecord(std::string path, Now now) : path_(std::move(path)), now_(std::move(now)) {
    if (!now_) now_ = [] { return platform::gostd::Time::now(); };
}

void ActivityRecord::Load() {
    AgentActivityState loaded;
    auto read = vlib::json::Read(path_, loaded, vlib::state::kMaxStateSize);
    if (!read) {
        // A record that does not read whole counts as no record: its counts would be guesses.
        if (!read.error().is(platform::gostd::ErrorKind::notExist)) vlib::log::Warn(read.error());
        loaded = AgentActivityState{};
    }
    std::lock_guard lock(mutex_);
    state_ = loaded;
}

void ActivityRecord::update(std::uint64_t AgentActivityState::*count, platform::gostd::Time AgentActivityState::*date) {
    std::lock_guard lock(mutex_);
    ++(state_.*count);
    state_.*date = now_();
    vlib::state::Save(path_, state_);
}

void ActivityRecord::SurveyUploaded() {
    update(&AgentActivityState::SurveyUploadCount, &AgentActivityState::SurveyUploadDate);
}

void ActivityRecord::TaskChecked() { update(&AgentActivityState::TaskCheckCount, &AgentActivityState::TaskCheckDate); }

void ActivityRecord::TaskUploaded() {
    update(&AgentActivityState::TaskUploadCount, &AgentActivityState::TaskUploadDate);
}

AgentActivityState ActivityRecord::Snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

ActivityRecord& Activity() {
    static auto* record = new ActivityRecord(agentDirectory() + "/" + kActivityStateFileName);
    return *record;
}

}  // namespace tarvelon::agent
