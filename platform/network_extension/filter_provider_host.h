#pragma once

// The system's side of a content-filter provider inside the extension: while the filter manager's
// saved configuration is enabled for sockets, one provider runs; when the configuration is turned
// off, the provider is stopped with reason "configuration disabled". Flows and reports reach the
// running provider through `offerFlow` and `offerReport`; with no provider running, flows pass.
//
// For end-to-end runs a test tool may offer flows through a unix socket under the root folder
// (`FlowTestSocket`): root-only, and off unless a root-owned setting turns it on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/foundation/file_descriptor.h"
#include "platform/network_extension/filter_provider.h"

namespace tarvelon::platform::network_extension {

class FilterProviderHost {
public:
    using Factory = std::function<std::shared_ptr<FilterDataProvider>(std::shared_ptr<FlowController>)>;

    FilterProviderHost(Factory factory, std::shared_ptr<FlowController> controller,
                       std::string preferencesPath = defaultPreferencesPath());
    // Stops watching; a running provider is left as it is.
    ~FilterProviderHost();
    FilterProviderHost(const FilterProviderHost&) = delete;
    FilterProviderHost& operator=(const FilterProviderHost&) = delete;

    static std::string defaultPreferencesPath();

    // Reads the saved configuration now: starts a provider when it is enabled for sockets and none
    // runs, stops the running one (reason 9) when it is not. An unreadable configuration is logged
    // and changes nothing. A provider whose start fails is dropped; the next start waits for the
    // configuration to be turned off and on again.
    void refresh();
    // Calls `refresh` every `interval` on a thread of its own until destroyed.
    void watch(std::chrono::milliseconds interval = std::chrono::milliseconds(500));

    // The running provider, if any.
    std::shared_ptr<FilterDataProvider> provider() const;
    // The running provider's verdict; none when no provider runs (the flow passes unfiltered).
    std::optional<FilterNewFlowVerdict> offerFlow(const std::shared_ptr<FilterFlow>& flow) const;
    void offerReport(const FilterReport& report) const;

private:
    Factory factory_;
    std::shared_ptr<FlowController> controller_;
    const std::string preferencesPath_;
    // Held across a whole refresh (start and stop included), so that refreshes never interleave.
    std::mutex refreshMutex_;
    // Guards provider_.
    mutable std::mutex mutex_;
    std::shared_ptr<FilterDataProvider> provider_;
    bool enabled_ = false;   // the last configuration seen; written under refreshMutex_ only
    std::mutex watchMutex_;  // guards stopWatching_, with watchWake_
    std::condition_variable watchWake_;
    bool stopWatching_ = false;
    std::thread watcher_;
};

// A unix socket on which a root test tool offers flows and reports to a host and reads back
// verdicts and `updateFlow` calls, one JSON object per line each way:
//   {"newFlow": {"name": "a", "kind": "socket" | "browser", "local": {"hostname", "port"},
//                "remote": {...}, "family", "type", "protocol", "direction", "pid"}}
//       -> {"name": "a", "identifier": "<UUID>", "verdict": "allow" | "drop" | "none", "shouldReport": bool}
//   {"report": {"name": "a" (absent: no flow), "event": 3, "action": 1}}  -> {"reported": true}
//   {"updates": {}}  -> {"updates": [{"name", "identifier", "verdict": "drop", "direction"}, ...]}
// "pid" names the process whose audit token the flow carries. A flow's name stays valid on later
// connections. A malformed line is logged and skipped without a reply.
class FlowTestSocket {
public:
    // The recording controller must be the one the host's providers use.
    FlowTestSocket(FilterProviderHost& host, std::shared_ptr<RecordingFlowController> updates,
                   std::string socketPath = defaultSocketPath());
    ~FlowTestSocket();
    FlowTestSocket(const FlowTestSocket&) = delete;
    FlowTestSocket& operator=(const FlowTestSocket&) = delete;

    static std::string defaultSocketPath();
    // The setting that enables the socket: rootedPath("/var/db/tarvelon/content_filter_flow_socket.json")
    // {"enabled": true}, honoured only as a regular file owned by root that no one else may write.
    static std::string settingPath();
    static bool enabledBySetting(const std::string& path = settingPath());

    // Binds (socket 0600) and serves on a thread of its own. Throws when the socket cannot be made.
    void start();
    void stop();

    // Handles one request line; none for a malformed line (logged). Exposed for tests.
    std::optional<std::string> handleLine(const std::string& line);

private:
    void serve();
    void serveConnection(int fd);

    FilterProviderHost& host_;
    std::shared_ptr<RecordingFlowController> updates_;
    const std::string socketPath_;
    std::mutex mutex_;  // guards flows_
    std::map<std::string, std::shared_ptr<FilterFlow>> flows_;
    foundation::FileDescriptor listener_;
    foundation::FileDescriptor wakeRead_;
    foundation::FileDescriptor wakeWrite_;
    std::thread thread_;
};

}  // namespace tarvelon::platform::network_extension
