#include "agent/bootid/bootid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace tarvelon::agent::bootid {

namespace {

std::array<std::uint8_t, 10> bootidRandomBytes() {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // No kernel source (never seen on a supported system): fall back to the library's.
            std::random_device device;
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
            break;
        }
    }
    return bytes;
}

}  // namespace

UUID NewV7(std::uint64_t unixMillis, const std::array<std::uint8_t, 10>& random) {
    UUID uuid{};
    for (int i = 0; i < 6; ++i) uuid[i] = static_cast<std::uint8_t>(unixMillis >> (8 * (5 - i)));
    for (int i = 0; i < 10; ++i) uuid[6 + i] = random[i];
    uuid[6] = static_cast<std::uint8_t>(0x70 | (uuid[6] & 0x0f));  // version 7
    uuid[8] = static_cast<std::uint8_t>(0x80 | (uuid[8] & 0x3f));  // variant 10 (RFC 9562)
    return uuid;
}

UUID NewV7() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return NewV7(static_cast<std::uint64_t>(millis < 0 ? 0 : millis), bootidRandomBytes());
}

std::string String(const UUID& uuid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[uuid[i] >> 4]);
        text.push_back(kHex[uuid[i] & 0x0f]);
    }
    return text;
}

const std::string& Get() {
    static const std::string id = String(NewV7());
    return id;
}

namespace {
// Made when the process starts, not at the first registration or verification.
[[maybe_unused]] const bool bootidMadeAtStart = (Get(), true);
}  // namespace

}  // namespace tarvelon::agent::bootid
