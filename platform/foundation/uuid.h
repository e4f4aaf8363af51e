#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelon::platform::foundation {

// A UUID as its 16 bytes, in the order RFC 4122 lays them out. Kept as bytes where many are held
// (one per tracked process) and turned into text only where it is written.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A fresh random UUID (RFC 4122 version 4). The bytes come from a per-thread pool filled from
    // the system's random source, refilled when spent and in a forked child, so that a fork never
    // repeats its parent's UUIDs.
    static UUID random();
    // The bytes of canonical text (8-4-4-4-12 hexadecimal digits, either case); none for other text.
    static std::optional<UUID> fromString(std::string_view text);

    // The upper-case canonical form, 36 characters.
    std::string uuidString() const;
    // The same 36 characters written at `out`.
    void writeUUIDString(char* out) const;

    friend bool operator==(const UUID&, const UUID&) = default;
};

// A fresh random UUID in upper-case canonical form (8-4-4-4-12 hexadecimal digits).
std::string makeUUIDString();

// Injected wherever a component makes UUIDs, so that tests are exact.
using UUIDSource = std::function<std::string()>;
inline UUIDSource randomUUIDSource() {
    return [] { return makeUUIDString(); };
}

}  // namespace tarvelon::platform::foundation
