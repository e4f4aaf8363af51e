#include "platform/sysctl/kernel_values.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testing/temp_root.h"

namespace tarvelon::platform::sysctl {
namespace {

TEST(KernelValues, BootTimeIsThePlatformsTimeRecordFromProcfs) {
    auto bytes = systemKernelValues().valueByName("kern.boottime");
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_EQ(bytes->size(), 16u);
    auto value = decodeTimeValue(*bytes);
    ASSERT_TRUE(value);
    EXPECT_GT(value->seconds, 1'000'000'000);
    EXPECT_EQ(value->microseconds, 0);
}

TEST(KernelValues, TimeRecordIsLittleEndian) {
    const auto bytes = encodeTimeValue(0x0102030405060708, 0x0a0b0c0d);
    EXPECT_EQ(bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x0d\x0c\x0b\x0a\0\0\0\0", 16));
    auto value = decodeTimeValue(bytes);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->seconds, 0x0102030405060708);
    EXPECT_EQ(value->microseconds, 0x0a0b0c0d);
    EXPECT_FALSE(decodeTimeValue(bytes.substr(0, 15)));
    EXPECT_FALSE(decodeTimeValue(""));
}

TEST(KernelValues, MissingOrMalformedSourcesGiveEmptyValuesOrErrnos) {
    testing::TempRoot root;
    const std::pair<const char*, bool> cases[] = {
        {"cpu 1 2 3\nbtime 1734000000\n", true},
        {"cpu 1 2 3\n", false},
        {"btime soon\n", false},
        {"btime 17x\n", false},
        {"btime -5\n", false},
    };
    for (const auto& [stat, present] : cases) {
        root.writeFile("/proc/stat", stat);
        SystemKernelValues values(root("/proc"));
        auto bytes = values.valueByName("kern.boottime");
        ASSERT_TRUE(bytes) << stat;
        if (present) {
            EXPECT_EQ(decodeTimeValue(*bytes)->seconds, 1734000000);
        } else {
            EXPECT_EQ(*bytes, "") << stat;
        }
    }
    EXPECT_EQ(SystemKernelValues(root("/nowhere")).valueByName("kern.boottime").error(), ENOENT);
    EXPECT_EQ(systemKernelValues().valueByName("kern.nosuchvalue").error(), ENOENT);
}

TEST(KernelValues, HypervisorPresenceFollowsTheProcessorFlag) {
    testing::TempRoot root;
    const std::pair<const char*, std::string> cases[] = {
        {"processor\t: 0\nflags\t\t: fpu vme hypervisor lahf_lm\n", std::string("\1\0\0\0", 4)},
        {"processor\t: 0\nflags\t\t: fpu vme lahf_lm\n", std::string("\0\0\0\0", 4)},
        {"processor\t: 0\nflags\t\t: fpu not_hypervisor\n", std::string("\0\0\0\0", 4)},
        {"", std::string("\0\0\0\0", 4)},
    };
    for (const auto& [cpuinfo, expected] : cases) {
        root.writeFile("/proc/cpuinfo", cpuinfo);
        auto bytes = SystemKernelValues(root("/proc")).valueByName("kern.hv_vmm_present");
        ASSERT_TRUE(bytes) << cpuinfo;
        EXPECT_EQ(*bytes, expected) << cpuinfo;
    }
    EXPECT_EQ(SystemKernelValues(root("/nowhere")).valueByName("kern.hv_vmm_present").error(), ENOENT);
}

}  // namespace
}  // namespace tarvelon::platform::sysctl
