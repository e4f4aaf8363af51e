// The portal's replies to the agent: a task list ({"tasks": [...]}) either builds handlers or fails
// without running anything, and every built task encodes into a result body that reads back; a
// registration refusal is read without failing whatever the body holds.

#include <string>

#include "agent/portal/portal_request.h"
#include "agent/tasks/task.h"
#include "fuzz/fuzz_target.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/log.h"

namespace {

using namespace tarvelon;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        vlib::log::SetLevel(static_cast<int>(vlib::log::Level::error));
        return true;
    }();
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    (void)agent::getRegisterError("register", 400, bytes);
    auto tasks = agent::getTasksParseBody(bytes, {}, {});
    if (!tasks) return 0;
    for (const auto& task : *tasks) {
        const auto body = vlib::json::Marshal(task->Task().ToResults());
        fuzz::require(body.has_value());
        agent::TaskResultsT again;
        fuzz::require(vlib::json::Unmarshal(*body, again).has_value());
        fuzz::require(again.Task.ID == task->Task().ID);
        fuzz::require(again.Task.Type == task->Task().Type);
    }
    return 0;
}
