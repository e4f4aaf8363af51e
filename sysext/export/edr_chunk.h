#pragma once

// One export batch: the JSON document of one event payload file. It carries the agent-side
// context of the export (versions, sync counters, a fresh batch id, the time, the statistics block
// in the first batch of an export, the label configuration hashes, the tamper-protection switch)
// and the envelopes sorted into one array per kind of event.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/date.h"
#include "sysext/events/event_wrapper.h"
#include "sysext/export/event_stats.h"

namespace tarvelon::sysext {

struct EDRChunk {
    struct TamperProtectionStatus {
        bool isEnabled = false;
        std::vector<EventWrapperRef> blockedEvents;  // kind auth
    };

    std::string version;
    std::int64_t checkInCount = 0;
    std::int64_t checkInFailureCount = 0;
    std::string beaconID;
    double timeDelta = 0.0;
    TamperProtectionStatus tamperProtectionStatus;
    double uptime = 0.0;
    platform::foundation::Date time;
    std::optional<EventStats> stats;
    std::map<std::string, std::string> additionalFields;
    std::string systemExtensionVersion;
    std::optional<std::string> labelConfigHash;
    std::optional<std::map<std::string, std::string>> labelRulesetHashes;
    std::string operatingSystem = "darwin";
    std::vector<EventWrapperRef> processEvents;
    std::vector<EventWrapperRef> xprotectEvents;
    std::vector<EventWrapperRef> fileEvents;
    std::vector<EventWrapperRef> mountEvents;
    std::vector<EventWrapperRef> openSSHLoginEvents;
    std::vector<EventWrapperRef> gatekeeperUserOverrideEvents;
    std::vector<EventWrapperRef> btmLaunchItemAddEvents;
    std::vector<EventWrapperRef> btmLaunchItemRemoveEvents;
    std::vector<EventWrapperRef> ptyGrantEvents;
    std::vector<EventWrapperRef> loginLoginEvents;
    std::vector<EventWrapperRef> deleteExtAttrEvents;
    std::vector<EventWrapperRef> setExtAttrEvents;
    // Envelopes added, of every kind; not written.
    std::uint64_t eventCount = 0;

    // Sorts envelopes into the arrays of their kinds, keeping their order within each array.
    void add(std::span<const EventWrapperRef> events);

    // The batch object in its fixed key order; every array is written, even when empty. Throws what
    // the writer or a record throws (EncodingError for a number that is not finite).
    void writeJSON(EventJSONWriter& writer) const;
};

}  // namespace tarvelon::sysext
