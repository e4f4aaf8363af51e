#pragma once

// Whether processes of a given name run: the updater's health and error reports ask this of the
// system's own executables. A process's name is the kernel's short command name, or, when that is
// 15 characters or longer (the kernel cuts it there), the name of its executable file.

#include <cstdint>
#include <string>
#include <vector>

namespace tarvelon::vlib::process {

// The ids of the running processes whose name equals `name` ignoring ASCII letter case, from
// procfs under `procRoot`. Processes whose details cannot be read are skipped; a listing failure
// is logged at warn level and gives no ids.
std::vector<std::int32_t> Find(const std::string& name, const std::string& procRoot = "/proc");

// True when `Find` gives at least one id.
bool Exists(const std::string& name, const std::string& procRoot = "/proc");

}  // namespace tarvelon::vlib::process
