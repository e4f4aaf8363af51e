#include "platform/system_configuration/system_configuration.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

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

// PRETTY_HOSTNAME of the machine-info file; its value may be quoted.
std::optional<std::string> prettyHostName() {
    std::ifstream file(foundation::rootedPath("/etc/machine-info"));
    std::string line;
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    while (std::getline(file, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) return value;
    }
    return std::nullopt;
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
