#include "vlib/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/error.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::settings {

namespace {

// Every record ever configured stays here, so references handed out by `Get` never dangle.
struct Store {
    std::mutex mutex;
    std::vector<std::unique_ptr<const Settings>> records;
    std::atomic<const Settings*> current{nullptr};

    Store() {
        records.push_back(std::make_unique<const Settings>());
        current.store(records.back().get());
    }
};

Store& store() {
    static Store* const shared = new Store;
    return *shared;
}

}  // namespace

const Settings& Get() { return *store().current.load(std::memory_order_acquire); }

void Configure(Settings settings) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.records.push_back(std::make_unique<const Settings>(std::move(settings)));
    s.current.store(s.records.back().get(), std::memory_order_release);
}

}  // namespace tarvelon::vlib::settings

// ---- the settings file --------------------------------------------------------------------------

namespace tarvelon::vlib::settings {

namespace {

namespace fnd = platform::foundation;

// The file's text, or why it is not to be used.
std::variant<std::string, std::string> readTrusted(const std::string& path, bool& missing) {
    using Result = std::variant<std::string, std::string>;
    // Never through a link, and never blocking on a FIFO planted at the path.
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        missing = errno == ENOENT;
        return Result(std::in_place_index<1>, platform::gostd::pathError("open", path, errno).text());
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        return Result(std::in_place_index<1>, platform::gostd::pathError("stat", path, errno).text());
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Result(std::in_place_index<1>, path + " is not a regular file writable by its owner only");
    }
    constexpr std::size_t kLimit = 1 << 20;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result(std::in_place_index<1>, platform::gostd::pathError("read", path, errno).text());
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kLimit) return Result(std::in_place_index<1>, path + " is larger than 1 MiB");
    }
    return Result(std::in_place_index<0>, std::move(bytes));
}

void take(const nlohmann::json& document, const char* key, std::string& field) {
    if (const auto found = document.find(key); found != document.end()) field = found->get<std::string>();
}

void take(const nlohmann::json& document, const char* key, int& field) {
    if (const auto found = document.find(key); found != document.end()) {
        if (!found->is_number_integer()) throw std::invalid_argument(std::string(key) + " is not an integer");
        field = found->get<int>();
    }
}

void take(const nlohmann::json& document, const char* key, std::vector<std::string>& field) {
    if (const auto found = document.find(key); found != document.end()) {
        if (!found->is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
        std::vector<std::string> values;
        for (const auto& value : *found) values.push_back(value.get<std::string>());
        field = std::move(values);
    }
}

}  // namespace

std::string defaultFilePath() {
    return fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/Settings.json");
}

bool LoadFile(const std::string& path) {
    bool missing = false;
    auto read = readTrusted(path, missing);
    if (read.index() == 1) {
        if (!missing) log::Warnf("ignoring settings file: %s", std::get<1>(read));
        return false;
    }
    Settings loaded = Get();
    try {
        const auto document = nlohmann::json::parse(std::get<0>(read));
        if (!document.is_object()) throw std::invalid_argument("not a JSON object");
        take(document, "probeHostName", loaded.probeHostName);
        take(document, "publicResolverAddress", loaded.publicResolverAddress);
        take(document, "publicResolverDNSPort", loaded.publicResolverDNSPort);
        take(document, "pinnedFingerprint", loaded.pinnedFingerprint);
        take(document, "trustedCertificates", loaded.trustedCertificates);
        take(document, "errorReportingNotifyEndpoint", loaded.errorReportingNotifyEndpoint);
        take(document, "errorReportingSessionsEndpoint", loaded.errorReportingSessionsEndpoint);
        take(document, "errorReportingAPIKey", loaded.errorReportingAPIKey);
        int timeout = static_cast<int>(loaded.errorReportingSendTimeout.count());
        take(document, "errorReportingSendTimeoutMilliseconds", timeout);
        if (timeout <= 0) throw std::invalid_argument("errorReportingSendTimeoutMilliseconds is not positive");
        loaded.errorReportingSendTimeout = std::chrono::milliseconds(timeout);
        take(document, "mdatpSigningIdentifier", loaded.mdatpSigningIdentifier);
        take(document, "mdatpTeamIdentifier", loaded.mdatpTeamIdentifier);
        take(document, "updateServerBaseURL", loaded.updateServerBaseURL);
        take(document, "portalAPIBaseURL", loaded.portalAPIBaseURL);
        take(document, "checkInURL", loaded.checkInURL);
        take(document, "portalDomain", loaded.portalDomain);
        take(document, "makerWebURL", loaded.makerWebURL);
        take(document, "updaterHealthPort", loaded.updaterHealthPort);
        if (loaded.updaterHealthPort < 0 || loaded.updaterHealthPort > 65535) {
            throw std::invalid_argument("updaterHealthPort is not a port");
        }
        take(document, "diagnoseProbeURLs", loaded.diagnoseProbeURLs);
        take(document, "diagnoseCertificateTestURL", loaded.diagnoseCertificateTestURL);
        take(document, "diagnoseFingerprintsURL", loaded.diagnoseFingerprintsURL);
        take(document, "diagnoseTraceRouteHost", loaded.diagnoseTraceRouteHost);
        take(document, "supportEmailAddress", loaded.supportEmailAddress);
    } catch (const std::exception& error) {
        // Never the file's text: it may hold the reporting key.
        log::Warnf("ignoring settings file %s: %s", path, std::string(error.what()));
        return false;
    }
    Configure(std::move(loaded));
    return true;
}

}  // namespace tarvelon::vlib::settings
