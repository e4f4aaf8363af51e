#pragma once

// The host-name queries of the system configuration store, over the Linux host's own names.
// The computer name is PRETTY_HOSTNAME of "<root>/etc/machine-info" when the file gives one, else
// the host name; the local host name is the host name up to its first ".". The machine-info file is
// read again only when it was replaced, changed (its size or times) or removed since the last read.
// Each query records its outcome as the calling thread's last error, which `SCCopyLastError` reads.

#include <optional>
#include <string>

namespace tarvelon::platform::system_configuration {

// The last error of this thread's queries: code 0 after a success, else the errno of the failure
// and the system's text for it.
struct SCError {
    int code = 0;
    std::string description;
};

std::optional<std::string> SCDynamicStoreCopyComputerName();
std::optional<std::string> SCDynamicStoreCopyLocalHostName();
SCError SCCopyLastError();

// For tests: the query fails with errno `error` until it is set back to 0.
enum class NameQuery { computerName, localHostName };
void setFailureForTesting(NameQuery query, int error);

}  // namespace tarvelon::platform::system_configuration
