#include "sysext/service/command_cache.h"

#include <gtest/gtest.h>

#include "sysext/process/process_record.h"
#include "sysext/process/process_test_support.h"
#include "sysext/support/utility_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using namespace test_support;

TEST(CommandCache, TenRecordingsThenRefusedUntilRemoved) {
    testing::TempRoot root;
    ProcessInfoScope processInfo;
    const auto record = recordAt("/usr/bin/curl", 300);
    record->arguments = {"curl", "-s", "http://127.0.0.1/"};
    const std::string key = CommandCache::commandKey(*record);
    EXPECT_EQ(key, sha256Hex("curl -s http://127.0.0.1/"));

    CommandCache cache;
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(cache.recordCommand(key, "/usr/bin/curl", "curl")) << i;
    EXPECT_FALSE(cache.recordCommand(key, "/usr/bin/curl", "curl"));
    EXPECT_FALSE(cache.recordCommand(key, "/usr/bin/curl", "curl"));
    EXPECT_EQ(cache.entry(key), (CommandCache::CommandObject{10, "curl", "/usr/bin/curl"}));

    // Another executable or another name under the same key is recorded and not counted.
    EXPECT_TRUE(cache.recordCommand(key, "/tmp/curl", "curl"));
    EXPECT_TRUE(cache.recordCommand(key, "/usr/bin/curl", "curl2"));
    EXPECT_EQ(cache.entry(key)->count, 10);

    const auto other = recordAt("/bin/ls", 301);
    other->arguments = {"ls"};
    cache.remove({other, record});
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_TRUE(cache.recordCommand(key, "/usr/bin/curl", "curl"));
    EXPECT_EQ(cache.entry(key)->count, 1);
}

TEST(CommandCache, CommandLinesThatAreNotUTF8ShareOneKey) {
    testing::TempRoot root;
    ProcessInfoScope processInfo;
    const auto record = recordAt("/bin/x", 302);
    record->arguments = {"x", "\xff"};
    EXPECT_EQ(CommandCache::commandKey(*record), kUnableToGetHash);
}

}  // namespace
}  // namespace tarvelon::sysext
