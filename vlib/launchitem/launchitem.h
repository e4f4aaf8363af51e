#pragma once

// Launch agents and launch daemons: the survey's records of them (built from a property list or
// from the background-task dump), and acting on them through `launchctl` (stopping a job in every
// domain it may be loaded in, enabling a service).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/gostd/error.h"
#include "vlib/btm/btm.h"
#include "vlib/command/command.h"
#include "vlib/context/sleeper.h"
#include "vlib/vlib/struct_equal.h"

namespace tarvelon::vlib::launchitem {

namespace gostd = platform::gostd;

// "system_daemon", "lib_agent", ... from the folder the property list lies in.
using LaunchItemType = std::string;
// A launchd domain target: "system", "user/501", "gui/501".
using DomainTarget = std::string;

// The type by the first matching path prefix; "unknown_plist_type" when none matches.
LaunchItemType typeOfPath(std::string_view path);

// The tools an item acts through; tests replace both.
struct Tools {
    command::Runner* runner = &command::systemRunner();
    context::Sleeper* sleeper = &context::systemSleeper();
};

class LaunchItem {
public:
    virtual ~LaunchItem() = default;
    // True when `sha256` equals the program's digest byte for byte (so case matters).
    virtual bool CompareHash(std::string_view sha256) const = 0;
    // True when `other` is a launch item with the same content (times and signing not compared).
    virtual bool Equal(const LaunchItem& other) const = 0;
    // The failure that kept the item from being read, or none.
    virtual std::optional<gostd::Error> Err() const = 0;
    // Boots the item's job out of every user's user and gui domains, then the system domain.
    virtual std::optional<gostd::Error> StopProcess(const Tools& tools = {}) const = 0;
    // The survey's JSON form.
    virtual gostd::Result<std::string> MarshalJSON() const = 0;
};

// The record behind `LaunchItem`. The first twelve fields are the property list's own keys.
struct launchItem final : LaunchItem {
    std::string Label;
    std::optional<std::vector<std::string>> ProgramArguments;
    std::string POSIXSpawnType;
    platform::foundation::Value KeepAlive;  // any value (boolean or dictionary); null when absent
    bool RunAtLoad = false;
    bool Disabled = false;
    bool LaunchOnlyOnce = false;
    std::string Program;
    std::string BundleProgram;
    std::string RootDirectory;
    std::string WorkingDirectory;
    std::optional<std::map<std::string, std::string>> EnvironmentVariables;

    std::string Path;  // the program the item runs
    std::optional<std::vector<std::string>> CommandArgs;
    LaunchItemType ItemType;
    std::string BinaryCreateTime;
    std::string BinaryModTime;
    std::int64_t HashedBytes = 0;
    std::string Sha256;
    std::string Sha1;
    std::string Md5;
    std::int64_t Size = 0;
    std::string Name;
    std::string PlistFilePath;
    std::string PlistCreateTime;
    std::string PlistModTime;
    std::int64_t PlistFileSize = 0;
    bool PlistConfig = false;  // the property list names no program
    std::vector<std::string> Warnings;
    std::optional<gostd::Error> err;
    // The program's code signature, when it could be read.
    std::string DeveloperID;
    std::optional<std::vector<std::string>> CodeSigningAuthority;

    bool CompareHash(std::string_view sha256) const override { return sha256 == Sha256; }
    bool Equal(const LaunchItem& other) const override;
    std::optional<gostd::Error> Err() const override { return err; }
    std::optional<gostd::Error> StopProcess(const Tools& tools = {}) const override;
    gostd::Result<std::string> MarshalJSON() const override;

    static const vlib::EqualityFields<launchItem>& equalityFields();
};

// Reads one property list into an item; the type comes from the path as passed. Failures travel
// inside the item: an unopenable file as `Err` ("processing <path>: <cause>"), anything later as
// warnings.
std::shared_ptr<LaunchItem> New(const std::string& plistPath, const Tools& tools = {});

// The builder behind `New` and `ItemsFromBTMOutput`: an unopenable file is the item's error
// unwrapped.
std::shared_ptr<launchItem> buildItem(const std::string& plistPath, const LaunchItemType& type,
                                      const Tools& tools = {});

struct BTMItems {
    std::vector<std::shared_ptr<LaunchItem>> Items;
    // Entries that did not become items.
    std::vector<gostd::Error> Errors;
};

// Every agent and daemon entry of the dump as an item, in ascending order of identifier; a later
// entry with an identifier replaces an earlier one. `delayProcessing` runs after each entry (the
// survey's processing pause).
BTMItems ItemsFromBTMOutput(const btm::TaskOutput& output, const std::function<void()>& delayProcessing,
                            const Tools& tools = {});

// Boots `plistPath` out of `domain`, again after every success until launchctl says it is not (or
// no longer) loaded. Status 36 waits 6 s and tries again, five times at most. Five successes in a
// row end the loop with a warning: a job that keeps coming back is not stopped by repeating.
std::optional<gostd::Error> Bootout(const DomainTarget& domain, const std::string& plistPath, const Tools& tools = {});

// The ids of `dscl . -list /Users UniqueID`, in listed order.
gostd::Result<std::vector<int>> localUserIds(command::Runner& runner);

// Enables a launchd service target ("system/<label>") with `launchctl enable`, within one hour.
// Exit status 1: "this command requires privileged permissions"; 64: "not enough or improper
// arguments given"; any other failure as the runner gave it.
platform::gostd::Result<void> Enable(const std::string& target, command::Runner& runner = command::systemRunner());

// The exit status of a failed tool run ("exit status N" in the error's chain), or none.
std::optional<int> exitStatusOf(const platform::gostd::Error& error);

}  // namespace tarvelon::vlib::launchitem
