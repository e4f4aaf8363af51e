#pragma once

// The boot id: a version-7 UUID made once per process, so that the portal can tell one run of the
// agent from the next on the same host (every restart of the service, every command run, has its
// own). Version 7 puts the creation time, in milliseconds since 1970, in the first 48 bits, so ids
// made later sort later as text.

#include <array>
#include <cstdint>
#include <string>

namespace tarvelon::agent::bootid {

using UUID = std::array<std::uint8_t, 16>;

// The process's boot id in canonical lower-case text; the same for the life of the process.
const std::string& Get();

// A version-7 UUID from the milliseconds since 1970 (the low 48 bits are used) and 10 random bytes
// (74 of their bits are used: the version and variant bits take the rest).
UUID NewV7(std::uint64_t unixMillis, const std::array<std::uint8_t, 10>& random);
// The same with the current time and random bytes from the system.
UUID NewV7();

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
std::string String(const UUID& uuid);

}  // namespace tarvelon::agent::bootid
