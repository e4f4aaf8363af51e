#include "agent/portal/portal.h"

#include "agent/portal/endpoints.h"
#include "agent/portal/portal_request.h"
#include "platform/gostd/format.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;

namespace {

// The identity as the verification's query.
class identityQuery final : public QuerySource {
public:
    explicit identityQuery(const agentIdentity& identity) : identity_(identity) {}
    std::string queryParams() const override { return identity_.queryParams(); }

private:
    const agentIdentity& identity_;
};

// Go's %T of a value decoded into interface{}.
std::string portalGoTypeName(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::null:
            return "<nil>";
        case json::Value::value_t::boolean:
            return "bool";
        case json::Value::value_t::string:
            return "string";
        case json::Value::value_t::array:
            return "[]interface {}";
        case json::Value::value_t::object:
            return "map[string]interface {}";
        default:
            return "float64";
    }
}

// A decoded value for the trace lines, roughly as Go's %v prints it.
std::string portalValueText(const json::Value& value) {
    if (value.is_null()) return "<nil>";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

}  // namespace

std::pair<bool, std::string> parseVerifyResponse(const std::string& body) {
    log::Trace("parsing verification response");
    json::Value response;
    auto decoded = json::Unmarshal(body, response);
    // Go decodes null into a nil map without complaint; any other non-object is a type error.
    if (decoded && response.is_null()) response = json::Value::object();
    if (decoded && !response.is_object()) {
        decoded = gostd::Unexpected(gostd::Error("json: cannot unmarshal " +
                                                 std::string(response.is_array()     ? "array"
                                                             : response.is_string()  ? "string"
                                                             : response.is_boolean() ? "bool"
                                                                                     : "number") +
                                                 " into Go value of type map[string]interface {}"));
    }
    if (!decoded) {
        log::Warnf("unable to parse verification response: %v: %s", decoded.error(), bodyForText(body));
        return {true, ""};
    }

    // A member that is absent reads as null, as Go's map lookup gives nil.
    const auto member = [&](const char* key) {
        const auto found = response.find(key);
        return found == response.end() ? json::Value() : *found;
    };

    const json::Value token = member("dedupe_token");
    log::Tracef("parsing dedupe token: %v", portalValueText(token));
    std::string dedupeToken;
    if (token.is_string()) {
        dedupeToken = token.get<std::string>();
    } else {
        log::Warnf("unable to parse dedupe token: unable to convert %s to string", portalGoTypeName(token));
    }

    const json::Value result = member("result");
    log::Tracef("parsing verification result: %v", portalValueText(result));
    bool valid = true;
    if (result.is_boolean()) {
        valid = result.get<bool>();
    } else {
        log::Warnf("unable to parse verification result: unable to convert %s to bool", portalGoTypeName(result));
    }
    return {valid, dedupeToken};
}

gostd::Result<bool> HttpPortal::Verify(std::uint32_t agentID, agentIdentity& identity) {
    const identityQuery query(identity);
    GetRequestT request;
    request.URL = endpoints::Verify(baseUrl, agentID);
    request.AllowHttp = allowHttp;
    request.HTTPUser = username;
    request.HTTPPassword = password;
    request.Sleeper = sleeper_;
    request.Query = &query;
    auto body = request.GetRequest();
    if (!body) return gostd::Unexpected(body.error());
    auto [valid, token] = parseVerifyResponse(*body);
    if (!token.empty()) identity.DedupeToken = token;
    return valid;
}

gostd::Result<std::vector<std::shared_ptr<TaskI>>> HttpPortal::GetUninstallTasks(std::uint32_t) {
    GetRequestT request;
    request.URL = endpoints::UninstallTasks(baseUrl);
    request.AllowHttp = allowHttp;
    request.HTTPUser = username;
    request.HTTPPassword = password;
    request.Sleeper = sleeper_;
    auto reply = request.GetRequestWithMetrics();
    if (!reply) return gostd::Unexpected(reply.error());
    return getTasksParseBody(reply->Body, reply->Before, reply->After);
}

gostd::Result<void> HttpPortal::DeleteAgent(std::uint32_t agentID) {
    DeleteRequestT request;
    request.URL = endpoints::Agent(baseUrl, agentID);
    request.AllowHttp = allowHttp;
    request.HTTPUser = username;
    request.HTTPPassword = password;
    request.Sleeper = sleeper_;
    auto reply = request.DeleteRequest("");
    if (!reply) return gostd::Unexpected(reply.error());
    return {};
}

}  // namespace tarvelon::agent
