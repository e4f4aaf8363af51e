#pragma once

// A bounded listing of a freshly mounted volume for its mount record. The walk goes depth first
// (each folder's entries in the order the file system gives them), stops descending at a depth
// limit and stops listing at a node budget. Folders named Resources inside a Contents folder (as
// in application bundles) are listed where they are found, but their contents only after
// everything else, so that the budget goes to the volume's own layout first.
//
// Names on a disk image are untrusted bytes: paths are kept as the file system gives them (they
// may be ill-formed UTF-8), and nothing is followed: a symbolic link is listed, never entered.

#include <optional>
#include <string>
#include <vector>

namespace tarvelon::sysext {

struct DirectoryWalkResult {
    // Every listed path in listing order: the first phase, then the deferred folders' contents.
    std::vector<std::string> entries;
    // The listed direct children of the root, in listing order.
    std::vector<std::string> topLevelEntries;
    // The truncation note when the budget stopped the walk, else the last listing error, else none.
    std::optional<std::string> note;
};

class DirectoryWalker {
public:
    // Never fails. Entries at exactly `maxDepth` are listed, nothing below them; the budget is
    // checked before each entry, so a tree of exactly `nodeBudget` entries ends without a note.
    // A folder that cannot be listed (the root included) is logged and its message kept; the walk
    // goes on with the rest.
    static DirectoryWalkResult walk(const std::string& rootPath, int maxDepth, int nodeBudget);
};

}  // namespace tarvelon::sysext
