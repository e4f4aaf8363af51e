#include "vlib/svc/svc.h"

#include <unistd.h>

#include "platform/foundation/file_system.h"
#include "platform/gostd/format.h"
#include "vlib/launchitem/launchitem.h"

namespace tarvelon::vlib::svc {

int GetErrorCode(const std::optional<platform::gostd::Error>& error) {
    if (!error) return 0;
    const std::string& text = error->text();
    if (text.find("Init already exists") != std::string::npos) return 0;
    for (int code : {2, 37, 113, 119}) {
        if (text.find("failed: " + std::to_string(code) + ":") != std::string::npos) return code;
    }
    return 1;
}

void InstallHook(const std::string& serviceName, command::Runner& runner,
                 const std::function<void(std::string_view)>& errorOutput) {
    auto enabled = launchitem::Enable("system/" + serviceName, runner);
    if (enabled) return;
    const std::string message =
        platform::gostd::Sprintf("Error enabling service [%s]: %s\n", serviceName, enabled.error());
    if (errorOutput) {
        errorOutput(message);
    } else {
        platform::foundation::writeFully(STDERR_FILENO, message);
    }
}

}  // namespace tarvelon::vlib::svc
