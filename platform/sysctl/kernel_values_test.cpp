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

TEST(KernelValues, MissingOrMalformedSourcesGiveErrnos) {
    testing::TempRoot root;
    const std::pair<const char*, int> cases[] = {
        {"cpu 1 2 3\nbtime 1734000000\n", 0},
        {"cpu 1 2 3\n", ENOENT},
        {"btime soon\n", EIO},
        {"btime 17x\n", EIO},
        {"btime -5\n", EIO},
    };
    for (const auto& [stat, errnum] : cases) {
        root.writeFile("/proc/stat", stat);
        SystemKernelValues values(root("/proc"));
        auto bytes = values.valueByName("kern.boottime");
        if (errnum == 0) {
            ASSERT_TRUE(bytes) << stat;
            EXPECT_EQ(decodeTimeValue(*bytes)->seconds, 1734000000);
        } else {
            ASSERT_FALSE(bytes) << stat;
            EXPECT_EQ(bytes.error(), errnum) << stat;
        }
    }
    EXPECT_EQ(SystemKernelValues(root("/nowhere")).valueByName("kern.boottime").error(), ENOENT);
    EXPECT_EQ(systemKernelValues().valueByName("kern.nosuchvalue").error(), ENOENT);
}

}  // namespace
}  // namespace tarvelon::platform::sysctl
