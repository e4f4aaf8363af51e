#pragma once

// Whether this process holds Full Disk Access: the system lets only such processes read the Time
// Machine preferences, so one byte read from that file answers the question.

#include <string>

namespace tarvelon::common {

// The rooted "/Library/Preferences/com.apple.TimeMachine.plist".
std::string fullDiskAccessProbePath();

// Opens the probed file without blocking (a FIFO at its path must not hang the caller) and reads
// at most one byte. Never fails and changes nothing; every failure is false, logged under the
// main bundle's identifier in the category "full-disk-access".
bool hasFullDiskAccess();

}  // namespace tarvelon::common
