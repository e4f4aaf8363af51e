#pragma once

// The kernel's audit token of a process image: the pid with its pid version, the audit session and
// the user and group credentials. A token names one process image: a pid reused by a later process
// has another pid version, so equality and hashing look at the pid and the pid version only.
//
// Linux has no pid version; this stand-in uses the process's start time in clock ticks since boot
// (field 22 of /proc/<pid>/stat, its low 32 bits), which a reused pid cannot share with the process
// that had it before.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/coding.h"

namespace tarvelon::platform::security {

struct AuditToken {
    std::int32_t pid = 0;
    std::int32_t pidVersion = 0;
    std::int32_t asid = 0;
    std::uint32_t ruid = 0;
    std::uint32_t euid = 0;
    std::uint32_t auid = 0;
    std::uint32_t rgid = 0;
    std::uint32_t egid = 0;

    // The token of a running process as the kernel would give it; a pid with no process gives a
    // token with that pid and zeros elsewhere, which names no live process.
    static AuditToken forProcess(pid_t pid);
    // The pid version of a live process, none when there is no such process.
    static std::optional<std::int32_t> pidVersionOf(pid_t pid);

    // The 32 bytes of the platform's audit_token_t (eight native-endian words: auid, euid, egid,
    // ruid, rgid, pid, asid, pid version), as a flow or an XPC peer carries it. None unless the
    // bytes are exactly one token.
    static std::optional<AuditToken> fromBytes(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> bytes() const;

    // True while the process this token names is still running (same pid, same pid version).
    bool namesLiveProcess() const;

    // "token:pid 412,ver 3".
    std::string description() const;

    friend bool operator==(const AuditToken& a, const AuditToken& b) {
        return a.pid == b.pid && a.pidVersion == b.pidVersion;
    }
};

}  // namespace tarvelon::platform::security

template <>
struct std::hash<tarvelon::platform::security::AuditToken> {
    std::size_t operator()(const tarvelon::platform::security::AuditToken& token) const noexcept {
        const auto pid = static_cast<std::uint32_t>(token.pid);
        const auto version = static_cast<std::uint32_t>(token.pidVersion);
        return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(pid) << 32) | version);
    }
};

namespace tarvelon::platform::foundation {

// {"pid", "pidVersion", "asid", "ruid", "euid", "auid", "rgid", "egid"}, all required.
template <>
struct Codable<security::AuditToken> {
    static security::AuditToken decode(const Decoder& decoder);
    static Value encode(const security::AuditToken& token);
};

}  // namespace tarvelon::platform::foundation
