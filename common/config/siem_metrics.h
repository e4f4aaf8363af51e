#pragma once

#include <cstdint>
#include <tuple>

#include "platform/foundation/coding.h"

namespace tarvelon::common {

// The counters of the daemon's SIEM log feed. The daemon sends them with its requests for event
// payloads and the extension copies them into the exported batch's statistics; every key is
// required, so a partial set of counters never passes for zeros.
struct SIEMMetrics {
    std::int64_t eventsProcessed = 0;
    std::int64_t bytesProcessed = 0;
    std::int64_t bytesWrittenToDisk = 0;
    std::int64_t eventsWrittenToDisk = 0;
    std::int64_t eventsDropped = 0;
    std::int64_t eventsFiltered = 0;
    std::int64_t eventsFilesDeleted = 0;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{
            field("events_processed", &SIEMMetrics::eventsProcessed),
            field("events_bytes_processed", &SIEMMetrics::bytesProcessed),
            field("events_bytes", &SIEMMetrics::bytesWrittenToDisk),
            field("events_recorded", &SIEMMetrics::eventsWrittenToDisk),
            field("events_dropped", &SIEMMetrics::eventsDropped),
            field("events_filtered", &SIEMMetrics::eventsFiltered),
            field("events_files_deleted", &SIEMMetrics::eventsFilesDeleted),
        };
    }

    // Field-wise sum, used to accumulate counters. A sum that leaves the 64-bit range stays at the
    // nearest limit: a long-running feed must not wrap its counters into negatives or crash.
    friend SIEMMetrics operator+(const SIEMMetrics& a, const SIEMMetrics& b);
    SIEMMetrics& operator+=(const SIEMMetrics& other) { return *this = *this + other; }

    friend bool operator==(const SIEMMetrics&, const SIEMMetrics&) = default;
};

}  // namespace tarvelon::common
