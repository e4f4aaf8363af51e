#include "agent/portal/ping.h"

#include "agent/config/activity_state.h"
#include "agent/config/agent_config.h"
#include "agent/portal/endpoints.h"
#include "agent/portal/portal_request.h"
#include "platform/gostd/format.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace log = vlib::log;

gostd::Result<PongData> parsePingBody(const std::string& body) {
    log::Trace("parsing pong response");
    PongData pong;
    if (auto decoded = vlib::json::Unmarshal(body, pong); !decoded) {
        return tl::unexpected(
            gostd::Errorf("unable to parse pong response: %w: %s", decoded.error(), bodyForText(body)));
    }
    return pong;
}

namespace {

// The request record for the failure text; the host record is long and only named.
std::string pingRecordText(const PingData& data) {
    return gostd::Sprintf("{HostInfo:{Hostname:%s ...} OxaIsolationStatus:{OxaHostIsolated:%t PortalParamsHash:%s}}",
                          data.HostInfo.Hostname, data.OxaIsolationStatus.OxaHostIsolated,
                          data.OxaIsolationStatus.PortalParamsHash);
}

}  // namespace

gostd::Result<PongData> RunningConfigT::Ping(const PingData& data) {
    log::Trace("formatting ping request");
    auto body = vlib::json::Marshal(data);
    if (!body) {
        return gostd::Unexpected(
            gostd::Errorf("unable to format ping request: %w: %s", body.error(), pingRecordText(data)));
    }
    const AgentConfigT config = Config();
    PostRequestT request;
    request.URL = endpoints::Ping(config.APIUrl);
    request.Operation = "ping";
    request.AllowHttp = config.AllowHttp;
    request.HTTPUser = config.HTTPUsername;
    request.HTTPPassword = config.HTTPPassword;
    request.Sleeper = RequestSleeper;
    auto reply = request.PostRequest(*body, true);
    if (!reply) return gostd::Unexpected(reply.error());
    // The exchange counts even when its body turns out unreadable.
    Activity().TaskChecked();
    return parsePingBody(*reply);
}

}  // namespace tarvelon::agent

template struct tarvelon::vlib::json::Coder<tarvelon::agent::PingData>;
template struct tarvelon::vlib::json::Coder<tarvelon::agent::PongData>;
