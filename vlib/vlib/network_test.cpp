#include "vlib/vlib/network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace tarvelon::vlib::vlib {
namespace {

Interface make(int index, std::string name, std::vector<std::uint8_t> hardware, std::vector<std::string> addresses) {
    Interface interface {
        index, std::move(name), std::move(hardware), {}, 0, {}
    };
    for (const auto& text : addresses) interface.Addrs.push_back(InterfaceAddress::parse(text));
    return interface;
}

InterfaceLister table(std::vector<Interface> interfaces) {
    return [interfaces] { return gostd::Result<std::vector<Interface>>(interfaces); };
}

const InterfaceLister failing = [] {
    return gostd::Result<std::vector<Interface>>(gostd::Unexpected(gostd::Error("route ip+net: no interfaces")));
};

const std::vector<Interface>& host() {
    static const std::vector<Interface> interfaces{
        make(1, "lo0", {}, {"127.0.0.1/8", "::1/128"}),
        make(2, "en0", {0xa4, 0x83, 0xe7, 0x01, 0x02, 0x03},
             {"fe80::1/64", "169.254.3.4/16", "10.0.0.12/24", "2001:db8::5/64"}),
        make(3, "en1", {0x00, 0x1c, 0x42, 0xaa, 0xbb, 0xcc}, {"192.168.1.7/24", "::ffff:203.0.113.9/128"}),
        make(4, "utun0", {0, 0, 0, 0, 0, 0, 0, 1}, {"10.0.0.1/32"}),
        make(5, "bridge0", {0x00, 0x1c, 0x42, 0xaa, 0xbb, 0xcc}, {}),
    };
    return interfaces;
}

TEST(LocalAddresses, GlobalUnicastIPv4InInterfaceOrder) {
    auto local = GetLocalIPV4(table(host()));
    EXPECT_EQ(local.primary, "10.0.0.12");
    EXPECT_EQ(local.all, (std::vector<std::string>{"10.0.0.12", "192.168.1.7", "203.0.113.9", "10.0.0.1"}));

    auto none = GetLocalIPV4(failing);
    EXPECT_EQ(none.primary, "");
    EXPECT_TRUE(none.all.empty());
}

TEST(MacAddresses, ExactAddressMatchLastInterfaceWins) {
    const auto interfaces = table(host());
    EXPECT_EQ(GetMacAddr("10.0.0.12", interfaces), "a4:83:e7:01:02:03");
    EXPECT_EQ(GetMacAddr("10.0.0.1", interfaces), "00:00:00:00:00:00:00:01");  // not en0's 10.0.0.12
    EXPECT_EQ(GetMacAddr("192.168.1.7", interfaces), "00:1c:42:aa:bb:cc");
    EXPECT_EQ(GetMacAddr("127.0.0.1", interfaces), "");  // held, but no hardware address
    EXPECT_EQ(GetMacAddr("10.0.0", interfaces), "");
    EXPECT_EQ(GetMacAddr("10.0.0.12", failing), "");

    auto all = GetMacAddrs(interfaces);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"00:1c:42:aa:bb:cc", "00:1c:42:aa:bb:cc", "a4:83:e7:01:02:03"}));
    EXPECT_EQ(GetMacAddrs(failing).error().text(), "route ip+net: no interfaces");
}

TEST(SystemInterfaces, LoopbackListedWithoutHardwareAddress) {
    auto interfaces = systemInterfaces();
    ASSERT_TRUE(interfaces);
    bool loopback = false;
    for (const auto& interface : *interfaces) {
        for (const auto& address : interface.Addrs) {
            if (address.String() == "127.0.0.1/8") {
                loopback = true;
                EXPECT_TRUE(interface.HardwareAddr.empty());
                EXPECT_GT(interface.MTU, 0);
                ASSERT_GE(interface.Flags.size(), 2u);
                EXPECT_EQ(interface.Flags[0], "up");
                EXPECT_NE(std::find(interface.Flags.begin(), interface.Flags.end(), "loopback"), interface.Flags.end());
            }
        }
    }
    EXPECT_TRUE(loopback);
    for (const auto& address : GetLocalIPV4().all) EXPECT_NE(address.rfind("127.", 0), 0u) << address;
}

TEST(Hostname, CutAtTheFirstDot) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string full = name;
    auto host = hostname();
    ASSERT_TRUE(host);
    EXPECT_EQ(*host, full.substr(0, full.find('.')));
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
