#pragma once

// The activity record "TarvelonAgent.state" in the agent directory: how often, and when last, the
// agent uploaded a survey, checked for tasks and uploaded a task result. The updater's health
// answer reads its dates. Updates come from the loop and from background task threads; each one
// (count, date and the save) runs under one lock, so no count is lost and no two saves interleave.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/gostd/time_format.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct AgentActivityState {
    std::uint64_t SurveyUploadCount = 0;
    platform::gostd::Time SurveyUploadDate;
    std::uint64_t TaskCheckCount = 0;
    platform::gostd::Time TaskCheckDate;
    std::uint64_t TaskUploadCount = 0;
    platform::gostd::Time TaskUploadDate;

    static constexpr auto jsonFields() {
        using T = AgentActivityState;
        return vlib::json::fields(&T::SurveyUploadCount, "survey_upload_count", &T::SurveyUploadDate,
                                  "survey_upload_date", &T::TaskCheckCount, "task_check_count", &T::TaskCheckDate,
                                  "task_check_date", &T::TaskUploadCount, "task_upload_count", &T::TaskUploadDate,
                                  "task_upload_date");
    }
};

inline constexpr const char* kActivityStateFileName = "TarvelonAgent.state";

class ActivityRecord {
public:
    using Now = std::function<platform::gostd::Time()>;
    // `path` of the state file; `now` defaults to the current time.
    explicit ActivityRecord(std::string path, Now now = {});

    // Reads the file: a missing file is an empty record, and so is a corrupt one (with a warning).
    void Load();

    void SurveyUploaded();  // a survey was uploaded
    void TaskChecked();     // a ping succeeded
    void TaskUploaded();    // a task result was uploaded

    AgentActivityState Snapshot() const;

private:
    void update(std::uint64_t AgentActivityState::*count, platform::gostd::Time AgentActivityState::*date);

    std::string path_;
    Now now_;
    mutable std::mutex mutex_;  // guards state_ and every save of it
    AgentActivityState state_;
};

// The service's record in the agent directory (under the root folder), created when first used.
ActivityRecord& Activity();

}  // namespace tarvelon::agent
