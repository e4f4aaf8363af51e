// The uploader tests' stand-in for the application: copied into a test bundle as its main
// executable (the only program the uploader service admits), it sends one request and prints the
// reply.
//
//   velmora_test_client <application bundle> <log file> <route> <message as JSON>
//
// Prints the reply as JSON on standard output and exits 0, or prints "error: <kind>" and exits 2
// when the call fails. Its standard error goes to the log file, so that a service it starts (which
// keeps standard error) writes its log there and holds no pipe of the test open.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/xpc/daemon_to_velmora.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/json.h"
#include "platform/xpc/xpc_error.h"

using namespace tarvelon;
namespace fnd = platform::foundation;
namespace routes = common::DaemonToVelmora;

namespace {

template <class M, class R>
std::string call(const platform::xpc::Client& client, const platform::xpc::Route<M, R>& route,
                 const std::string& message) {
    return fnd::encodeJSON(client.send(route, fnd::decodeJSON<M>(message)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <application bundle> <log file> <route> <message>\n", argv[0]);
        return 64;
    }
    const int log = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) return 65;
    ::close(log);

    const std::string route = argv[3];
    const std::string message = argv[4];
    try {
        const auto client = common::velmoraService(fnd::Bundle(argv[1]));
        std::string reply;
        if (route == "edr_uploadEventsToServer") {
            reply = call(client, routes::edrUploadEventsToServer(), message);
        } else if (route == "edr_fetchConfig") {
            reply = call(client, routes::edrFetchConfig(), message);
        } else if (route == "siem_uploadEventsToServer") {
            reply = call(client, routes::siemUploadEventsToServer(), message);
        } else {
            std::fprintf(stderr, "unknown route %s\n", route.c_str());
            return 64;
        }
        std::printf("%s\n", reply.c_str());
        return 0;
    } catch (const platform::xpc::XPCError& error) {
        std::printf("error: %s\n", std::string(platform::xpc::xpcErrorKindName(error.value())).c_str());
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
