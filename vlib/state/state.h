#pragma once

// Small state records kept in JSON files (the agent's activity, the updater's counts and failure
// record). Neither operation fails its caller: a failure is logged at warn level.
//
// `Save` writes the record indented with tabs, mode 0600, and replaces the file atomically (a
// temporary file in the same folder, fsync, rename): another process reads these files while they
// are written, and a crash must never leave a cut record. `Load` reads at most 8 MiB; a missing
// file leaves the record as it was, and so does a corrupt one (with a warning).

#include <string>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"
#include "vlib/file/json/json.h"

namespace tarvelon::vlib::state {

inline constexpr std::int64_t kMaxStateSize = 8 * 1024 * 1024;

namespace detail {
void saveBytes(const std::string& path, const platform::gostd::Result<std::string>& encoded, const std::string& record);
void reportLoadFailure(const platform::gostd::Error& error);
}  // namespace detail

template <class T>
void Save(const std::string& path, const T& record) {
    auto encoded = json::MarshalIndent(record, "", "\t");
    detail::saveBytes(path, encoded, encoded ? std::string() : json::describe(record));
}

template <class T>
void Load(const std::string& path, T& record) {
    auto loaded = json::Read(path, record, kMaxStateSize);
    if (!loaded && !loaded.error().is(platform::gostd::ErrorKind::notExist)) detail::reportLoadFailure(loaded.error());
}

}  // namespace tarvelon::vlib::state
