#include "vlib/registerconfig/registerconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>

#include "platform/foundation/coding.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::registerconfig {

namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;

std::atomic<bool> debugSwitch{false};

// The file's form: "Debug" is an integer there, where callers get a boolean.
struct fileRecord {
    std::uint32_t AgentId = 0;
    std::string ApiKey;
    std::string ApiUrl;
    bool DisableWatchdog = false;
    std::uint32_t Debug = 0;
    static constexpr auto codingFields() {
        return std::tuple{fnd::defaulted("AgentID", &fileRecord::AgentId),
                          fnd::defaulted("APIKey", &fileRecord::ApiKey), fnd::defaulted("APIUrl", &fileRecord::ApiUrl),
                          fnd::defaulted("DisableWatchdog", &fileRecord::DisableWatchdog),
                          fnd::defaulted("Debug", &fileRecord::Debug)};
    }
};

// Reads at most `limit` bytes of an open file.
gostd::Result<std::string> readUpTo(int fd, std::int64_t limit) {
    std::string bytes(static_cast<std::size_t>(limit), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return gostd::Unexpected(gostd::Error::fromErrno(errno));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

gostd::Result<void> load(AgentConfig& config) {
    const std::string path = kConfigFileName;
    auto bytes = ReadConfigBytes(path);
    if (!bytes) return gostd::Unexpected(bytes.error());
    log::Tracef("parsing %s", path);
    fileRecord record;
    try {
        record = fnd::decodePropertyList<fileRecord>(*bytes);
    } catch (const std::exception& error) {
        // The decoder's text names keys and types, never the file's bytes (which hold the keys).
        return gostd::Unexpected(gostd::Errorf("unable to parse %s: %w", path, gostd::Error(error.what())));
    }
    config.AgentId = record.AgentId;
    config.ApiKey = record.ApiKey;
    config.ApiUrl = record.ApiUrl;
    config.DisableWatchdog = record.DisableWatchdog;
    config.Debug = record.Debug != 0;
    if (!config.ApiKey.empty()) log::GlobalRedactWriter().AddSecrets({config.ApiKey});
    return {};
}

}  // namespace

gostd::Result<std::string> ReadConfigBytes(const std::string& path) {
    auto opened = file::Open(path, O_RDONLY, 0);
    if (!opened) return gostd::Unexpected(opened.error());
    log::Tracef("reading %s", path);
    auto bytes = readUpTo(opened->fd(), kMaxConfigSize);
    if (!bytes) return gostd::Unexpected(gostd::Errorf("unable to read %s: %w", path, bytes.error()));
    return bytes;
}

gostd::Result<void> Load(AgentConfig& config) {
    log::Debug("loading agent config from plist");
    auto loaded = load(config);
    config.Debug = debugSwitch.load();
    bugsnag::Refresh();
    if (!loaded) return gostd::Unexpected(gostd::Errorf("unable to load agent config from plist: %w", loaded.error()));
    return {};
}

void SetDebug(bool debug) { debugSwitch.store(debug); }

std::string AgentDirectory() { return fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent"); }

gostd::Result<void> RefreshConfig(AgentConfig& held, const ConfigLoader& load) {
    AgentConfig fresh;
    auto loaded = load ? load(fresh) : Load(fresh);
    if (!loaded) return loaded;
    // A changed API key under the same agent id is not taken over.
    if (fresh.AgentId != 0 && fresh.AgentId != held.AgentId) held = fresh;
    return {};
}

}  // namespace tarvelon::vlib::registerconfig
