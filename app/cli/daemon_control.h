#pragma once

// `daemonctl`: the daemon as the launch daemon "com.tarvelon.daemon". Every action is a file
// operation or a launchctl run; a launchctl status other than 0 ends the command with that status.

#include <string>
#include <vector>

namespace tarvelon::app {

inline constexpr const char* kDaemonLabel = "com.tarvelon.daemon";
inline constexpr const char* kDaemonServiceTarget = "system/com.tarvelon.daemon";

enum class DaemonPlistState { notInstalled, outdated, current };

// The main bundle's "Contents/Resources/com.tarvelon.daemon.plist".
const std::string& bundleDaemonPlistPath();
// The rooted "/Library/LaunchDaemons/com.tarvelon.daemon.plist".
const std::string& installedDaemonPlistPath();

// Runs the rooted "/bin/launchctl" with the arguments and inherited streams; a status other than
// 0 throws `ExitStatusError` with it, a failed start a `std::system_error`.
void runLaunchctl(const std::vector<std::string>& arguments);

// Whether the installed file holds the same property-list dictionary as the bundle's one (key
// order and encoding do not matter). Unreadable files and other roots are `outdated`.
DaemonPlistState isInstalledPlistCurrent();
DaemonPlistState compareDaemonPlists(const std::string& installedPath, const std::string& bundlePath);

// Places the bundle's file at the installed path (root, wheel, 0644) unless it is current there;
// an outdated one is replaced and the service restarted.
void installDaemonPlist();

// bootout, 0.5 s, bootstrap.
void restartDaemon();

// The subcommands.
void daemonInstall();
void daemonUninstall();
void daemonStart();
void daemonStop();
void daemonRestart();

}  // namespace tarvelon::app
