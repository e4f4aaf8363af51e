#include "platform/system_configuration/system_configuration.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <istream>
#include <mutex>
#include <string_view>

#include "platform/foundation/file_stamp.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::system_configuration {

namespace {

thread_local SCError lastError;
std::atomic<int> computerNameFailure{0};
std::atomic<int> localHostNameFailure{0};

std::optional<std::string> fail(int error) {
    lastError = SCError{error, std::strerror(error)};
    return std::nullopt;
}

std::optional<std::string> succeed(std::string name) {
    lastError = SCError{};
    return name;
}

// The host name, or the errno of its failure.
std::optional<std::string> hostName(int& error) {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
        error = errno;
        return std::nullopt;
    }
    return std::string(buffer);
}

// PRETTY_HOSTNAME of machine-info text; its value may be quoted.
std::optional<std::string> prettyHostNameIn(std::istream& text) {
    std::string line;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(text, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// The machine-info file as last read: its path and stamp, and what it gave. Read again only when
// the file at the path is another one, or was changed since.
struct MachineInfo {
    std::string path;
    foundation::FileStamp stamp;
    std::optional<std::string> prettyHostName;
};

std::optional<std::string> prettyHostName() {
    static std::mutex mutex;  // guards cached
    static std::optional<MachineInfo> cached;
    const std::string path = foundation::rootedPath("/etc/machine-info");
    const foundation::FileStamp stamp = foundation::FileStamp::of(path);
    std::lock_guard lock(mutex);
    if (cached && cached->path == path && cached->stamp == stamp) return cached->prettyHostName;
    MachineInfo read{path, stamp, std::nullopt};
    if (stamp.exists) {
        std::ifstream file(path);
        read.prettyHostName = prettyHostNameIn(file);
    }
    cached = std::move(read);
    return cached->prettyHostName;
}

}  // namespace

std::optional<std::string> SCDynamicStoreCopyComputerName() {
    if (const int injected = computerNameFailure.load()) return fail(injected);
    if (auto pretty = prettyHostName()) return succeed(std::move(*pretty));
    int error = 0;
    auto name = hostName(error);
    return name ? succeed(std::move(*name)) : fail(error);
}

std::optional<std::string> SCDynamicStoreCopyLocalHostName() {
    if (const int injected = localHostNameFailure.load()) return fail(injected);
    int error = 0;
    auto name = hostName(error);
    if (!name) return fail(error);
    return succeed(name->substr(0, name->find('.')));
}

SCError SCCopyLastError() { return lastError; }

void setFailureForTesting(NameQuery query, int error) {
    (query == NameQuery::computerName ? computerNameFailure : localHostNameFailure).store(error);
}

}  // namespace tarvelon::platform::system_configuration
