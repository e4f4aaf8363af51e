#pragma once

// The whole application side installed under a test root and run as separate processes: the
// application bundle with copies of the built daemon, extension and uploader, the signing database
// naming them as one team, the launchctl stand-in, the extension enabled in the system-extension
// record and the file the extension's Full Disk Access check reads. The daemon and the extension
// are started by this object; the uploader is started on demand by the daemon. Every process is
// ended by its pid when the object goes, also after a failed assertion.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::testing {

// Generous: two busy cores may be shared with other suites.
inline constexpr std::chrono::seconds kSystemDeadline{60};

// Paths of the built programs a system root installs or runs.
struct SystemExecutables {
    std::string tarvelon;    // Tarvelon
    std::string extension;   // com.tarvelon.sysext
    std::string velmora;     // Velmora
    std::string launchctl;   // the launchctl stand-in
    std::string sysextCall;  // sysext-call
};

// A program started with standard output and standard error appended to a log file, in a process
// group of its own; killed (SIGKILL) and reaped when the object goes while it still runs.
class SystemProcess {
public:
    // `environment`: NAME=value entries added to this process's environment.
    SystemProcess(std::string name, const std::vector<std::string>& arguments, std::string logPath,
                  const std::vector<std::string>& environment = {});
    ~SystemProcess();
    SystemProcess(const SystemProcess&) = delete;
    SystemProcess& operator=(const SystemProcess&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }
    const std::string& logPath() const { return logPath_; }
    std::string log() const;
    // Polls until the log holds the text; false when the process ended or the deadline passed first.
    bool waitForLog(std::string_view text, std::chrono::seconds deadline = kSystemDeadline);
    // Whether the process still runs (an ended one is reaped).
    bool running();
    // Sends the signal and waits for the end: the exit status, 128 + the signal when a signal ended
    // it, -1 when the deadline passed (the process is then killed).
    int stop(int signal, std::chrono::seconds deadline = kSystemDeadline);

private:
    std::string name_;
    std::string logPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class SystemRoot {
public:
    // Lays out the installation under the root (which must outlive this object).
    SystemRoot(const TempRoot& root, SystemExecutables executables);
    // Ends the uploaders the daemon started, then every process this object started.
    ~SystemRoot();
    SystemRoot(const SystemRoot&) = delete;
    SystemRoot& operator=(const SystemRoot&) = delete;

    // The enrolment record the uploader reads: the portal's API URL, agent 42.
    void enrol(const std::string& apiURL) const;

    // `Tarvelon daemonctl run`, returned once its gRPC server listens (null and a test failure when
    // it does not in time).
    SystemProcess* startDaemon();
    // The extension executable, replaying the recorded messages of `replayPath` (if any) before it
    // serves; returned once its XPC endpoint answers the daemon's calls.
    SystemProcess* startExtension(const std::optional<std::string>& replayPath = std::nullopt);

    // A call of the daemon's gRPC service through sysext-call (request in protobuf text format).
    ProcessResult callDaemon(const std::string& method, const std::string& request = "") const;

    // The uploader processes running from this root's bundle (started by the daemon, in sessions of
    // their own, so found by their program).
    std::vector<pid_t> uploaderProcesses() const;
    // SIGKILL to each (the uploader has no orderly stop), waiting until each is gone.
    void endUploaders() const;

    // The extension's payload files ("*.json.zst") in its events folder, by name.
    std::vector<std::string> payloadFiles() const;
    // The events folder and its catalog.
    std::string eventsFolder() const;

    const ApplicationBundle& bundle() const { return bundle_; }
    const TempRoot& root() const { return root_; }

private:
    const TempRoot& root_;
    SystemExecutables executables_;
    ApplicationBundle bundle_;
    std::vector<std::unique_ptr<SystemProcess>> processes_;
};

// The portal's side of event monitoring: answers every EDR sync with one presigned storage URL per
// upload the request lists, a sync time of its own (so that notice identifiers never repeat) and
// the monitoring settings given as the JSON object `settings` under the configuration version.
void serveEventSync(TestPortal& portal, const std::string& settings, const std::string& version);

// The events of the compressed batches the portal stored, each as JSON text: a batch is one JSON
// document listing its events by kind ("events" for processes, "file_events", "mount_events", ...).
std::vector<std::string> storedEvents(const TestPortal& portal);

// Offers the extension's content filter an outbound TCP flow from this process to `host`:`port`
// through the flow test socket (which every system root turns on) and returns the verdict: "allow",
// "drop", or "none" when no filter provider runs. Throws when the socket does not answer.
std::string offerFlow(const std::string& name, const std::string& host, const std::string& port);

}  // namespace tarvelon::testing
