// XPC stand-in frames as a local peer sends them: the bytes arrive on a real unix socket and are
// read as one frame (4-byte length, then JSON), which is then read as a request.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "fuzz/fuzz_target.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/xpc/transport.h"

using namespace tarvelon::platform;

namespace {

void readRequest(std::string_view frame) {
    try {
        const xpc::Request request = xpc::decodeRequest(frame);
        // A request that reads must survive its own encoding.
        const foundation::Value* message = request.message ? &*request.message : nullptr;
        const xpc::Request again = xpc::decodeRequest(xpc::encodeRequest(request.route, message));
        tarvelon::fuzz::require(again.route.name == request.route.name);
    } catch (const foundation::DecodingError&) {
    } catch (const foundation::EncodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = tarvelon::fuzz::bytesOf(data, size);
    readRequest(bytes);
    // Through a socket only what fits its buffer at once: this one thread writes and then reads.
    if (size > 64 * 1024) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    foundation::FileDescriptor reader(fds[0]);
    foundation::FileDescriptor writer(fds[1]);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(writer.get(), data + written, size - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    writer = foundation::FileDescriptor();
    try {
        const auto frame = xpc::readFrame(reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (frame) readRequest(*frame);
    } catch (const std::system_error&) {
    } catch (const std::length_error&) {
    }
    return 0;
}
