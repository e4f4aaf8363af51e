#pragma once

// One survey run: the cheap change facts on every run (launch items, firewall, service log sizes,
// extension status, Defender readiness, agent files, agent log sizes, host record), the decision to
// send, and only for a run worth sending the full inventory, assembled into the document and
// uploaded (survey_upload.h). The check-in thread may cancel a run; the run notices it only at its
// checkpoints. No collection failure stops a run: each becomes a text in the statistics' errors.
//
//   CreateSurveyContext(config);
//   bool uploaded = SurveyAndSend(config, /*forced=*/false);

#include <cstdint>
#include <functional>
#include <string>

#include "agent/config/activity_state.h"
#include "agent/config/agent_config.h"
#include "agent/host/firewall.h"
#include "agent/host/host_info.h"
#include "agent/macos/statuschecker/statuschecker.h"
#include "agent/survey/survey_records.h"
#include "agent/survey/survey_upload.h"
#include "platform/gostd/error.h"
#include "platform/gostd/time_format.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::agent {

// What a survey reads and where it sends; an empty member takes the system's own. The fresh host
// record reads through the running record's `HostInfo.Sources`.
struct SurveySources {
    // sfltool, profiles, dscl, csrutil, codesign, last, Defender's client.
    vlib::command::Runner* runner = nullptr;
    // The pause between inventory items.
    vlib::context::Sleeper* sleeper = nullptr;
    std::function<agent::Firewall()> firewall;
    std::function<gostd::Result<statuschecker::CheckerStatus>()> platformStatus;
    PlatformExpertCache* platformExpert = nullptr;
    // Milliseconds since boot.
    std::function<gostd::Result<std::uint64_t>()> tickCount;
    ActivityRecord* activity = nullptr;
    SurveyUploadOptions upload;
};

// The agent executables hashed in every run, in the folder of the agent's own executable.
inline constexpr const char* kAgentFileNames[] = {"Tarvelon", "TarvelonAgent", "TarvelonMacUpdate", "TarvelonUpdater",
                                                  "Uninstall"};

// "firewall is not implemented": a firewall step that meets it ends silently.
const gostd::Error& ErrFirewallNotImplemented();

// The cancellation context of the running record.
void CreateSurveyContext(RunningConfigT& config);
void CancelSurveyProcessing(RunningConfigT& config);
bool SurveyCanceled(const RunningConfigT& config);

// One run; true only when a document was uploaded. The run counter grows on every way out.
bool SurveyAndSend(RunningConfigT& config, bool forced);
// The change facts; a cancelled run returns what it gathered so far.
SurveyStatsT Survey(RunningConfigT& config, bool forced);
// Whether the run is worth sending: forced, the last upload failed, or something changed. Errors
// alone never are.
bool SendSurvey(const SurveyStatsT& stats);
// Hands the running record's metrics to the statistics and builds the document.
SurveyResultsT SurveyResults(RunningConfigT& config, SurveyStatsT& stats);
// The inventory and the document; every failure joins the statistics' errors.
SurveyResultsT platformSurveyResults(RunningConfigT& config, SurveyStatsT& stats);
// Defender's configuration and its antivirus health, threat policies and exclusions beside a copy
// of the kept health report; the first failure ends it without a record.
gostd::Result<mdeStatus> getExtendedMDEStatus(const vlib::mdatp::HealthStatus& health,
                                              vlib::command::Runner& runner = vlib::command::systemRunner());
// The local time as "2006-01-02 15:04:05 MST".
std::string GetSurveyFormattedTimestamp();

// True when the last upload is at least `forcedInterval` x `runInterval` seconds old (computed in
// 64 bits), when there was none (a zero time), or when `forcedInterval` is 0 or 1.
bool surveyForcedByInterval(const gostd::Time& lastUpload, std::uint32_t forcedInterval, std::uint32_t runInterval,
                            const gostd::Time& now);

// The size of a log file in the folder: -1 when it does not exist, -1 with a warning for any other
// failure.
std::int64_t getLogFileSize(const std::string& folder, const std::string& name);

}  // namespace tarvelon::agent
