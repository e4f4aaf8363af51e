#pragma once

// The two kinds of payload the portal client uploads: EDR event batches on the portal's "oxa/"
// endpoints and SIEM log batches on its "logs/uploads" endpoints.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/config/edr_config.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/json.h"
#include "velmora/portal_server.h"

namespace tarvelon::velmora {

// JSON of a keyed value, as the portal reads request bodies. Throws EncodingError.
template <class T>
std::string encodeBody(const T& value) {
    return platform::foundation::encodeJSON(value);
}

// The notice identifier: the sync's time plus the notice index, in decimal. Throws when the sum
// does not fit a signed 64-bit integer.
std::string noticeIdentifier(std::int64_t syncTime, std::int64_t index);

// Percent-encoding with the characters a query may hold unencoded except "+", "/" and "=";
// upper-case hex.
std::string siemQueryEncode(std::string_view text);

// Seconds since 1970 as the shortest text that reads back as the same double, with a fraction.
std::string logTimeText(double secondsSince1970);

class EDREventUploader : public EventUploading {
public:
    static constexpr std::int64_t noticeRetryInterval = 60;

    explicit EDREventUploader(PortalServer& portalServer) : portalServer_(portalServer) {}

    platform::url_session::Request syncRequest(const SyncRequest& body) override;
    platform::url_session::Request notifyRequest(const common::EventPayload& payload, std::int64_t index,
                                                 const SyncResponse& syncResponse) override;
    std::int64_t retryInterval() const override { return noticeRetryInterval; }

private:
    PortalServer& portalServer_;
};

class SIEMEventUploader : public EventUploading {
public:
    SIEMEventUploader(PortalServer& portalServer, common::EDRConfig edrConfig,
                      platform::foundation::Clock clock = platform::foundation::systemClock())
        : portalServer_(portalServer), edrConfig_(std::move(edrConfig)), clock_(std::move(clock)) {}

    platform::url_session::Request syncRequest(const SyncRequest& body) override;
    platform::url_session::Request notifyRequest(const common::EventPayload& payload, std::int64_t index,
                                                 const SyncResponse& syncResponse) override;
    // The configuration's SIEM base retry interval, clamped to the signed range.
    std::int64_t retryInterval() const override;

private:
    PortalServer& portalServer_;
    const common::EDRConfig edrConfig_;
    const platform::foundation::Clock clock_;
};

}  // namespace tarvelon::velmora
