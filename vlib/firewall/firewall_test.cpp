#include "vlib/firewall/firewall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/foundation/file_descriptor.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::firewall {
namespace {

using namespace std::chrono_literals;
using platform::foundation::FileDescriptor;

// A TCP socket bound to an ephemeral port of 127.0.0.1, listening or not.
struct LoopbackPort {
    FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    explicit LoopbackPort(bool listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(socket.get(), 8), 0);
        }
    }
};

TEST(FirewallProbes, TargetsComeFromTheSettings) {
    const auto targets = ProbeTargets::fromSettings();
    EXPECT_EQ(targets.hostName, "localhost");
    EXPECT_EQ(targets.address, "127.0.0.1");
    EXPECT_EQ(targets.port, 80);
}

TEST(FirewallProbes, CanDnsResolvesThroughTheSystemResolver) {
    context::FakeSleeper sleeper;
    EXPECT_TRUE(CanDns(ProbeTargets::fromSettings(), sleeper));
    EXPECT_TRUE(sleeper.pauses().empty());

    // An empty name fails inside the resolver library without sending a query.
    EXPECT_FALSE(CanDns({"", "127.0.0.1", 80}, sleeper));
    EXPECT_EQ(sleeper.pauses(), (std::vector<context::Clock::duration>{5s, 5s}));
}

TEST(FirewallProbes, CanConnectReachesAListenerOnly) {
    LoopbackPort listener(true);
    context::FakeSleeper sleeper;
    EXPECT_TRUE(CanConnect({"localhost", "127.0.0.1", listener.port}, sleeper));
    EXPECT_TRUE(sleeper.pauses().empty());

    // Bound but not listening: every attempt is refused.
    LoopbackPort closed(false);
    EXPECT_FALSE(CanConnect({"localhost", "127.0.0.1", closed.port}, sleeper));
    EXPECT_EQ(sleeper.pauses(), (std::vector<context::Clock::duration>{5s, 5s}));
}

TEST(FirewallProbes, AnAddressThatIsNoAddressFails) {
    context::FakeSleeper sleeper;
    EXPECT_FALSE(CanConnect({"localhost", "", 80}, sleeper));
}

}  // namespace
}  // namespace tarvelon::vlib::firewall
