#include "platform/network_extension/filter_flow.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarvelon::platform::network_extension {
namespace {

TEST(FilterFlow, LinuxNumbersMapToThePlatformsOwn) {
    EXPECT_EQ(socketFamilyFromLinux(AF_INET6), 30);
    EXPECT_EQ(socketFamilyFromLinux(AF_INET), kSocketFamilyInet);
    EXPECT_EQ(SOCK_STREAM, kSocketTypeStream);
    EXPECT_EQ(SOCK_DGRAM, kSocketTypeDgram);
    EXPECT_EQ(IPPROTO_TCP, kProtocolTCP);
    EXPECT_EQ(IPPROTO_UDP, kProtocolUDP);
}

}  // namespace
}  // namespace tarvelon::platform::network_extension
