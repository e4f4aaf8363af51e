#pragma once

// The agent's portal client for what happens outside the task loop: verifying the credentials,
// fetching the uninstall tasks and deleting the agent when it is uninstalled. `RunningConfigT`
// keeps one, rebuilt by `updatePortal` whenever the credentials change.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/registration_info.h"
#include "agent/tasks/task.h"
#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"

namespace tarvelon::agent {

class Portal {
public:
    virtual ~Portal() = default;
    virtual gostd::Result<void> DeleteAgent(std::uint32_t agentID) = 0;
    virtual gostd::Result<std::vector<std::shared_ptr<TaskI>>> GetUninstallTasks(std::uint32_t agentID) = 0;
    // Whether the portal still accepts the credentials; a dedupe token in the reply replaces the
    // identity's.
    virtual gostd::Result<bool> Verify(std::uint32_t agentID, agentIdentity& identity) = 0;
};

class HttpPortal final : public Portal {
public:
    HttpPortal(std::string username, std::string password, std::string baseUrl, bool allowHttp,
               vlib::context::Sleeper* sleeper = nullptr)
        : username(std::move(username)),
          password(std::move(password)),
          baseUrl(std::move(baseUrl)),
          allowHttp(allowHttp),
          sleeper_(sleeper) {}

    gostd::Result<void> DeleteAgent(std::uint32_t agentID) override;
    gostd::Result<std::vector<std::shared_ptr<TaskI>>> GetUninstallTasks(std::uint32_t agentID) override;
    gostd::Result<bool> Verify(std::uint32_t agentID, agentIdentity& identity) override;

    const std::string username;
    const std::string password;
    const std::string baseUrl;
    const bool allowHttp;

private:
    vlib::context::Sleeper* sleeper_;  // pauses between request attempts (null: real time)
};

// The answer of a verification reply and its dedupe token (empty: none). A reply that is not a JSON
// object, or whose fields have other types, answers valid after a warning: only a clear "result":
// false makes the agent register again.
std::pair<bool, std::string> parseVerifyResponse(const std::string& body);

}  // namespace tarvelon::agent
