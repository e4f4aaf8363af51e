#include "platform/foundation/uuid.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::foundation {

namespace {

// Counts forks: a child's pools hold what its parent's held, so each pool is refilled once it
// sees a new count.
std::atomic<std::uint64_t> forkCount{0};

void countFork() { forkCount.fetch_add(1, std::memory_order_relaxed); }

void fillFromSystem(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == ENOSYS) {
            break;  // a kernel without the call: the device below
        } else if (n < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
        }
    }
    if (filled == size) return;
    const FileDescriptor device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (filled < size) {
        const ssize_t n = device.valid() ? ::read(device.get(), out + filled, size - filled) : -1;
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            throw std::runtime_error("no source of random bytes");
        }
    }
}

// Random bytes of one thread, 256 UUIDs' worth per system call.
class RandomPool {
public:
    void take(std::uint8_t* out, std::size_t size) {
        const std::uint64_t forks = forkCount.load(std::memory_order_relaxed);
        if (forks != forks_ || next_ + size > bytes_.size()) {
            fillFromSystem(bytes_.data(), bytes_.size());
            next_ = 0;
            forks_ = forks;
        }
        std::memcpy(out, bytes_.data() + next_, size);
        next_ += size;
    }

private:
    std::array<std::uint8_t, 4096> bytes_{};
    std::size_t next_ = 4096;
    std::uint64_t forks_ = 0;
};

RandomPool& threadPool() {
    [[maybe_unused]] static const int registered = ::pthread_atfork(nullptr, nullptr, countFork);
    // Made on a thread's first UUID, so that threads that make none carry no pool.
    thread_local std::unique_ptr<RandomPool> pool = std::make_unique<RandomPool>();
    return *pool;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    UUID uuid;
    threadPool().take(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

void UUID::writeUUIDString(char* out) const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
        out[at++] = kDigits[bytes[i] >> 4];
        out[at++] = kDigits[bytes[i] & 0x0F];
    }
}

std::string UUID::uuidString() const {
    std::string text(36, '\0');
    writeUUIDString(text.data());
    return text;
}

std::string makeUUIDString() { return UUID::random().uuidString(); }

}  // namespace tarvelon::platform::foundation
