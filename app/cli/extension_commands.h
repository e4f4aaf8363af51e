#pragma once

// The administrator's and the uninstaller's commands about the system extension: `extensionctl
// install` and `preauthorize-network-filter` ask the daemon; `extensionctl tamper-protection status`
// and `check-uninstall` ask the running extension directly. Each runs to its end on the calling
// thread; a failure is thrown on to the command line's error exit after the command's own line.

#include <string_view>

#include "platform/foundation/typed_error.h"

namespace tarvelon::app {

// Why `check-uninstall` refuses; rendered as the case name.
enum class CheckUninstallErrors { tamperProtectionActive };
std::string_view caseName(CheckUninstallErrors error);
using CheckUninstallError = platform::foundation::TypedError<CheckUninstallErrors>;

// `extensionctl install [--preauthorize]`. Not root (real user id): the root message, and the
// command ends normally. Otherwise prints the installing line and sends InstallSysext; the reply
// changes neither the output nor the exit status, but a failure it reports is logged. A connection
// or call failure prints "Error making request: <description>" and is thrown on.
void runExtensionInstall(bool preauthorize);

// `preauthorize-network-filter`: as `install`, with the two dialog lines and
// PreauthorizeNetworkFilter.
void runPreauthorizeNetworkFilter();

// `extensionctl tamper-protection status`: "Tamper protection is enabled|disabled" from the
// extension's reply. Any failure (a broken installation included) prints "Error checking tamper
// protection status: <description>" and is thrown on.
void runTamperProtectionStatus();

// `check-uninstall`: throws CheckUninstallError(tamperProtectionActive) after the refusal line only
// when the installed, enabled extension reports tamper protection in force; every other outcome ends
// normally (with the skipping or the request-failure line where one applies).
void runCheckUninstall();

}  // namespace tarvelon::app
