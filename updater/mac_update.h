#pragma once

// The update helper `TarvelonMacUpdate`: checks the update server for a newer application bundle
// and swaps it in, stopping the services first and putting the old bundle back (and the services
// up again) when anything after the stop fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "updater/manifests.h"
#include "vlib/command/command.h"
#include "vlib/http/client.h"
#include "vlib/registerconfig/registerconfig.h"

namespace tarvelon::updater {

namespace gostd = platform::gostd;

// The version built into every executable of the system.
inline constexpr const char* kHelperVersion = "0.14.182";

// Where the helper works, all under the root folder.
std::string agentDirectory();
std::string bundlePath();
std::string scratchFolder();
std::string cachePath();

// The manifest on offer and the exit code for it: 0 when it is newer than this helper, else the
// failure's code (2 URL, 4 fetch, 5 forbidden, 6 invalid, 1 no update) with its error.
struct CheckOutcome {
    manifests::Manifest manifest;
    int code = 0;
    std::optional<gostd::Error> error;
};
CheckOutcome check(const vlib::registerconfig::AgentConfig& config);
CheckOutcome check(const vlib::registerconfig::AgentConfig& config, const manifests::FetchClients& clients);

// Everything an installation talks to; tests replace the runner and the download client.
struct Installer {
    vlib::command::Runner& runner = vlib::command::systemRunner();
    // The archive download: verified TLS, not pinned (the digest comes from the pinned manifest).
    const vlib::http::Client* download = nullptr;
};

gostd::Result<void> install(const manifests::Manifest& manifest, const vlib::registerconfig::AgentConfig& config,
                            const Installer& installer = {});

// Obtains the archive into the run folder, from the cache when its digest still matches.
class cachingFetcher {
public:
    cachingFetcher(std::string cache, const vlib::http::Client& client) : cache_(std::move(cache)), client_(client) {}

    // The archive's path in the run folder once it holds bytes with the expected digest.
    gostd::Result<std::string> fetch(const std::string& runFolder, const std::string& archiveURL,
                                     const std::string& checksum);
    gostd::Result<void> prepareArtifact(const std::string& runFolder, const std::string& checksum);
    gostd::Result<void> prepareCache();
    gostd::Result<void> createUpdate(const std::string& archiveURL);
    // Copies the cache into the archive file while hashing it: whether the digest matches.
    gostd::Result<bool> copyAndCheck();
    gostd::Result<void> downloadToCache(const std::string& archiveURL);

    const std::string& archivePath() const { return archive_; }

private:
    std::string cache_;
    const vlib::http::Client& client_;
    std::string archive_;
    std::array<std::uint8_t, 32> expected_{};
    std::array<std::uint8_t, 32> computed_{};
};

// Every service's install and start verbs (start tolerates 37); the collected failures.
std::optional<gostd::Error> startServices(vlib::command::Runner& runner);
// Every service's stop verb (2 and 113 tolerated); the collected failures.
std::optional<gostd::Error> stopServices(vlib::command::Runner& runner);
// Runs an executable of the installed bundle's Contents/MacOS (one hour at most).
gostd::Result<std::string> runBundleCommand(vlib::command::Runner& runner, const std::string& executable,
                                            const std::vector<std::string>& args);
// The exit status inside a failed run: the status, -1 for a signal, none when no process ended.
std::optional<int> getExitCode(const gostd::Error& error);
gostd::Result<void> verifySignatures(vlib::command::Runner& runner, const std::string& bundle);

// The text with the API key (as written and as escaped in a query) shown as "[REDACTED]".
std::string redactKey(std::string text, const std::string& apiKey);

// The whole program: the exit status after writing its texts to `errors`.
int macUpdateMain(const std::vector<std::string>& arguments, std::FILE* errors);

}  // namespace tarvelon::updater
