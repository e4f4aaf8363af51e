#pragma once

// The portal's paths, formed from the API base URL of the configuration (`APIUrl`, no final "/").
// Every exchange with the portal but the check-in and presigned storage goes to one of these.
//
//   register          POST   <api>/agents/register      no authentication, 201
//   verify            GET    <api>/agents/<id>/verify   identity query, 200
//   ping              POST   <api>/ping                 201
//   task result       PUT    <api>/tasks/<task id>      200, may carry follow-on tasks
//   uninstall tasks   GET    <api>/tasks/uninstall      200
//   delete agent      DELETE <api>/agents/<id>          200
//   survey announce   POST   <api>/surveys              201 (413: too large)
//   survey confirm    PUT    <api>/surveys/<id>         200
//   update check      GET    <api>/updates              version query, 204 or 200
//   update confirm    PUT    <api>/updates              version query, 204 or 200
//   critical errors   POST   <api>/mayday               200
// All but registration use HTTP Basic with the decimal agent number and the API key.

#include <cstdint>
#include <string>

namespace tarvelon::agent::endpoints {

inline std::string Register(const std::string& api) { return api + "/agents/register"; }
inline std::string Verify(const std::string& api, std::uint64_t agentID) {
    return api + "/agents/" + std::to_string(agentID) + "/verify";
}
inline std::string Ping(const std::string& api) { return api + "/ping"; }
inline std::string TaskResult(const std::string& api, std::uint64_t taskID) {
    return api + "/tasks/" + std::to_string(taskID);
}
inline std::string UninstallTasks(const std::string& api) { return api + "/tasks/uninstall"; }
inline std::string Agent(const std::string& api, std::uint64_t agentID) {
    return api + "/agents/" + std::to_string(agentID);
}
inline std::string Surveys(const std::string& api) { return api + "/surveys"; }
inline std::string Survey(const std::string& api, std::uint64_t surveyID) {
    return api + "/surveys/" + std::to_string(surveyID);
}
inline std::string Updates(const std::string& api) { return api + "/updates"; }
inline std::string Mayday(const std::string& api) { return api + "/mayday"; }

}  // namespace tarvelon::agent::endpoints
