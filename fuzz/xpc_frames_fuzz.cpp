// XPC stand-in frames as a local peer sends them: the bytes arrive on a real unix socket and are
// read as one frame (4-byte length, then JSON), which is then read as a request; and as a client
// reads a server's answer (the acknowledgement, then a response).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "fuzz/fuzz_target.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/xpc/transport.h"

using namespace tarvelon::platform;

namespace {

// Failures come back as values; anything thrown escapes and counts as a finding.
void readRequest(std::string_view frame) {
    const auto request = xpc::decodeRequest(frame);
    if (!request) return;
    // A request that reads must survive its own encoding.
    const foundation::Value* message = request->message ? &*request->message : nullptr;
    const auto encoded = xpc::encodeRequest(request->route, message);
    if (!encoded) return;
    const auto again = xpc::decodeRequest(*encoded);
    tarvelon::fuzz::require(again.has_value() && again->route.name == request->route.name);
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
    foundation::writeFully(writer.get(), bytes);
    writer = foundation::FileDescriptor();
    const auto frame = xpc::readFrame(reader.get(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (frame) readRequest(*frame);

    // The same bytes as a client reads what a server sends: an acknowledgement (or a failure frame in
    // its place), then the response frame, which must be the frame the plain reader sees after it.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    foundation::FileDescriptor client(fds[0]);
    foundation::FileDescriptor server(fds[1]);
    foundation::writeFully(server.get(), bytes);
    server = foundation::FileDescriptor();
    xpc::ResponseReader responses(client.get());
    const auto acknowledged =
        responses.awaitSignal(xpc::kAcknowledged, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!acknowledged) return 0;
    const auto response = responses.readFrame();
    if (!response) return 0;
    (void)xpc::decodeResponse(*response);
    if (!*acknowledged) tarvelon::fuzz::require(frame.has_value() && *frame == *response);
    return 0;
}
