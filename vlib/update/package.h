#pragma once

// Update packages: how the installed agent replaces its own files. `Manifest::Apply` downloads the
// offered package next to the running executable, checks its SHA-256 against the offer (which came
// over the pinned update check), unpacks it into a staging folder and applies the update details it
// carries, moving every replaced entry into a backup folder first so that a failure in the early
// steps leaves the old installation working.
//
//   for (const auto& offer : *offers) {
//       if (auto err = offer.Apply(/*acceptPresent=*/true)) log::Error(err->text());
//   }
//
// Nothing of a package is unpacked or run unless the digest of that same open file matched in the
// same `Apply`. Everything runs on the caller's thread: a download blocks for up to 15 minutes,
// each command for up to 5.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/io.h"
#include "vlib/file/json/encoding.h"
#include "vlib/update/update.h"

namespace tarvelon::vlib::update {

// "checksum matches previous update attempt": the download found the package file already in place
// with the expected digest. `Apply(true)` takes that as downloaded; `is()` finds it in a chain.
const gostd::Error& errPackageAlreadyPresent();

// Stops, starts and deletes the services a package names.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    virtual gostd::Result<void> Stop(const std::string& name) = 0;
    virtual gostd::Result<void> Start(const std::string& name) = 0;
    virtual gostd::Result<void> Delete(const std::string& name) = 0;
};

// This platform's service control: every operation fails with "not implemented", so a package
// that names a service to stop, start or delete fails at that step.
ServiceControl& defaultServiceControl();

// How much a package may take. Tests lower them.
struct PackageLimits {
    // Bytes of the package file that are read, hashed or downloaded.
    std::int64_t packageBytes = std::int64_t{1} << 28;
    // Bytes of all extracted files together; reaching it fails.
    std::int64_t extractedBytes = std::int64_t{1} << 28;
    // ZIP entries (central-directory headers).
    std::int64_t entries = 4096;
};

// Where and with what an update runs; every null or empty member means the production one.
struct PackageOptions {
    // The folder that receives the update. Empty: the running executable's folder.
    std::string installDirectory;
    ServiceControl* services = nullptr;
    // Pauses between service attempts.
    context::Sleeper* sleeper = nullptr;
    // Runs the package's shell commands.
    command::Runner* runner = nullptr;
    PackageLimits limits{};
};

// The decoded package. The three folders and `UpdateFiles` come from unpacking, the lists from the
// package's update-details files.
struct Metadata {
    std::string InstallDirectory;
    // The staging folder: the package path without its extension, then ".tmp".
    std::string UpdateDirectory;
    // The backup folder: the package path without its extension, then ".bak".
    std::string BackupDirectory;
    // The top-level names of the staging folder, in name order.
    std::vector<std::string> UpdateFiles;
    std::vector<std::string> StopServices;
    std::vector<std::string> StartServices;
    std::vector<std::string> ExecuteCommands;
    std::vector<std::string> DeleteServices;
    std::vector<std::string> DeleteFiles;

    static constexpr auto jsonFields() {
        return json::fields(&Metadata::InstallDirectory, "install_directory,omitempty", &Metadata::UpdateDirectory,
                            "update_directory,omitempty", &Metadata::BackupDirectory, "backup_directory,omitempty",
                            &Metadata::UpdateFiles, "update_files,omitempty", &Metadata::StopServices,
                            "stop_services,omitempty", &Metadata::StartServices, "start_services,omitempty",
                            &Metadata::ExecuteCommands, "execute_commands,omitempty", &Metadata::DeleteServices,
                            "delete_services,omitempty", &Metadata::DeleteFiles, "delete_files,omitempty");
    }

    // Appends the records of one update-details file ("IUUDFV2", then tag, little-endian 32-bit
    // length and value, until tag 0xFF or the end of the data). Values are read in bounded pieces,
    // never allocated by their declared length.
    std::optional<gostd::Error> Load(file::Reader& in);

    // Backs up and replaces the `UpdateFiles` entries, stops and starts services (rolling back on
    // failure), then runs commands and deletes services and files. Staging and backup folders are
    // removed at the end; the backup stays when a rollback could not put everything back.
    std::optional<gostd::Error> Apply(const PackageOptions& options = {});
};

// The running executable's folder: procfs's self/exe, else the first command-line argument's
// folder, else ".".
std::string executableDirectory();

}  // namespace tarvelon::vlib::update
