#pragma once

// The application bundles installed under a folder, for the survey's inventory: each bundle's
// information list, the SHA-256 of its main executable and its code-signing identity. The walk
// enters every ordinary subfolder but never a bundle, and pauses after each application.

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/gostd/error.h"
#include "vlib/codesigning/codesigning.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent::survey {

namespace gostd = platform::gostd;

// What a present key holds when it is not a text.
inline constexpr const char* kNonStringValue = "<error: unexpected non-string value>";

// The most of an information list that is read; a larger one is cut and fails to parse.
inline constexpr std::int64_t kMaxInfoPlistBytes = 8 * 1024 * 1024;
// The most of a list's bytes that a parse failure quotes (then "...").
inline constexpr std::size_t kMaxQuotedPlistBytes = 4096;

struct ApplicationT : vlib::codesigning::CodeSigningInfo {
    std::string DisplayName;
    std::string ShortVersion;
    std::string BundlePath;
    std::string BundleExecutablePath;        // the executable's name
    std::string BundleExecutableSha256Path;  // its SHA-256, lower-case hexadecimal
    std::string BundleIdentifier;

    static constexpr auto jsonFields() {
        return vlib::json::fields(
            &ApplicationT::DisplayName, "display_name", &ApplicationT::ShortVersion, "short_version",
            &ApplicationT::BundlePath, "bundle_path", &ApplicationT::BundleExecutablePath, "bundle_executable_path",
            &ApplicationT::BundleExecutableSha256Path, "bundle_executable_sha256_path", &ApplicationT::BundleIdentifier,
            "bundle_identifier", vlib::json::embed<vlib::codesigning::CodeSigningInfo>());
    }
    friend bool operator==(const ApplicationT&, const ApplicationT&) = default;
};

// The bundles below `folder`, entries in name order. Only a failure to list `folder` itself is
// returned ("unable to list %s: %w" with the system's cause); failures further down drop one
// bundle or subfolder with a warning. Symbolic links are never followed; a folder whose path ends
// in ".app" (exact case) is a bundle, any other folder is walked. `DelayProcessing` runs after each
// application.
gostd::Result<std::vector<ApplicationT>> getInstalledApplications(
    const std::string& folder, vlib::command::Runner& runner = vlib::command::systemRunner(),
    vlib::context::Sleeper& sleeper = vlib::context::systemSleeper());

// One bundle: its information list, the digest of "Contents/MacOS/<executable>" (a failure drops
// the bundle) and its code-signing identity (a failure is only logged).
gostd::Result<ApplicationT> getAppInfo(const std::string& bundle,
                                       vlib::command::Runner& runner = vlib::command::systemRunner());

// The record from "Contents/Info.plist": "CFBundleExecutable" must be a text.
gostd::Result<ApplicationT> buildAppFromInfoPlist(const std::string& bundle);

// A property list (XML or binary) whose top level is a dictionary, from at most 8 MiB of the file.
// Failures: the open's as is, "unable to read %s: %w", "unable to parse %s: %w: %s".
gostd::Result<platform::foundation::Value> parsePlistFile(const std::string& path);

}  // namespace tarvelon::agent::survey
