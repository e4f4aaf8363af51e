#pragma once

// Tasks that inspect or change the file system for the portal: "dir_list" lists a directory tree
// with sizes and times, filtered by modification time and bounded by a count of entries;
// "rename_file" moves a file; "get_extended_attributes" reports a file's extended attributes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tasks/task.h"
#include "vlib/file/file.h"

namespace tarvelon::agent {

// The birth and last-access times of a status record, in the local zone; two zero times without
// a record. Where the file system records no birth time, the status-change time stands in.
std::pair<gostd::Time, gostd::Time> getSysTimes(const vlib::file::FileInfo* info);

struct DirListParamsT {
    std::string Directory;
    std::int64_t Depth = 0;
    std::uint32_t NodeLimit = 0;
    std::string StartTime;
    std::string EndTime;

    static constexpr auto jsonFields() {
        using T = DirListParamsT;
        return vlib::json::fields(&T::Directory, "directory", &T::Depth, "depth", &T::NodeLimit, "node_limit",
                                  &T::StartTime, "start_time", &T::EndTime, "end_time");
    }
    std::string goFormat(bool withFieldNames) const;
};

struct DirEntryT {
    std::string Name;
    std::int64_t Size = 0;
    std::string CreationTime;
    std::string ModTime;
    std::string LastAccessTime;
    bool IsDir = false;
    bool IsSymLink = false;
    std::string SymLinkTarget;
    std::string Error;

    static constexpr auto jsonFields() {
        using T = DirEntryT;
        return vlib::json::fields(&T::Name, "Name", &T::Size, "Size", &T::CreationTime, "CreationTime", &T::ModTime,
                                  "ModTime", &T::LastAccessTime, "LastAccessTime", &T::IsDir, "IsDir", &T::IsSymLink,
                                  "IsSymLink", &T::SymLinkTarget, "SymLinkTarget", &T::Error, "Error");
    }
};

struct DirListResultT {
    std::string Directory;
    std::int64_t Depth = 0;
    std::int64_t FileCount = 0;
    std::vector<DirEntryT> Files;

    static constexpr auto jsonFields() {
        using T = DirListResultT;
        return vlib::json::fields(&T::Directory, "directory", &T::Depth, "depth,omitempty", &T::FileCount, "file_count",
                                  &T::Files, "files,omitempty");
    }

    gostd::Result<void> dirList(const vlib::json::RawMessage& params);
};

// "node limit reached".
const gostd::Error& ErrNodeLimitReached();

struct DirListing {
    std::vector<DirEntryT> entries;
    std::optional<gostd::Error> err;  // with "node limit reached", `entries` holds what was listed
};

// One level of `root`/`relative`, descending while `depth` is not 0, at most `limit` entries.
DirListing dirListInternal(const std::string& relative, const std::string& root, std::int64_t depth,
                           std::uint32_t limit, const std::optional<gostd::Time>& start,
                           const std::optional<gostd::Time>& end);

// The entry of a link, described by what it resolves to; it is never descended into.
DirEntryT newSymLinkEntry(const std::string& relative, const std::string& root);

class dirListTask final : public TaskI {
public:
    explicit dirListTask(TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
};

struct renameFileTaskParams {
    std::string Source;
    std::string Destination;

    static constexpr auto jsonFields() {
        using T = renameFileTaskParams;
        return vlib::json::fields(&T::Source, "source", &T::Destination, "destination");
    }
};

class renameFileTask final : public TaskI {
public:
    explicit renameFileTask(TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return false; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
};

struct GetExtendedAttributesParams {
    std::string File;
    std::int64_t MaxAttributes = 0;

    static constexpr auto jsonFields() {
        using T = GetExtendedAttributesParams;
        return vlib::json::fields(&T::File, "file", &T::MaxAttributes, "max_attributes");
    }
};

class getExtendedAttributesTask final : public TaskI {
public:
    explicit getExtendedAttributesTask(TaskT task) : task_(std::move(task)) {}
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
};

// Registers "dirlist", "dir_list", "renamefile", "rename_file" and "get_extended_attributes".
void addDirTasks(TaskFactories& factories);

}  // namespace tarvelon::agent
