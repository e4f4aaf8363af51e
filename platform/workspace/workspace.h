#pragma once

// Stand-in for the system's workspace service: opening applications and web addresses.

#include <stdexcept>
#include <string>

namespace tarvelon::platform::workspace {

class WorkspaceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the application bundle's executable detached (a session of its own, streams on the null
// device) and returns once it has started. Fails when the bundle names no executable or it cannot
// be started.
void openApplication(const std::string& bundlePath);

// Opens an http or https address in the default browser: here, appends it as a JSON line
// ({"url": ...}) to `openedURLsPath()`. Other schemes are refused.
void openURL(const std::string& url);

// "<root>/var/log/tarvelon/workspace-opened-urls.jsonl".
std::string openedURLsPath();

}  // namespace tarvelon::platform::workspace
