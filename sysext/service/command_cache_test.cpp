#include "sysext/service/command_cache.h"

#include <gtest/gtest.h>

#include "sysext/process/process_record.h"
#include "sysext/process/process_test_support.h"
#include "sysext/support/utility_extensions.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

using namespace test_support;

class CommandCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<ProcessRecord> run(const std::string& path, ArgumentList arguments) {
        auto record = recordAt(path, nextPid++);
        record->arguments = std::move(arguments);
        return record;
    }

    testing::TempRoot root;
    ProcessInfoScope processInfo;
    pid_t nextPid = 300;
};

TEST_F(CommandCacheTest, TenRecordingsThenRefusedUntilRemoved) {
    const ArgumentList curl = {"curl", "-s", "http://127.0.0.1/"};
    const auto first = run("/usr/bin/curl", curl);
    EXPECT_EQ(CommandCache::commandKey(*first), sha256Hex("curl -s http://127.0.0.1/"));

    CommandCache cache;
    EXPECT_TRUE(cache.recordCommand(first));
    for (int i = 2; i <= 10; ++i) EXPECT_TRUE(cache.recordCommand(run("/usr/bin/curl", curl))) << i;
    EXPECT_FALSE(cache.recordCommand(run("/usr/bin/curl", curl)));
    EXPECT_FALSE(cache.recordCommand(run("/usr/bin/curl", curl)));
    EXPECT_EQ(cache.entry(*first), (CommandCache::CommandObject{10, "curl", "/usr/bin/curl"}));

    // Another executable or another name under the same key is recorded and not counted.
    EXPECT_TRUE(cache.recordCommand(run("/tmp/curl", curl)));
    EXPECT_TRUE(cache.recordCommand(run("/usr/bin/curl2", curl)));
    EXPECT_EQ(cache.entry(*first)->count, 10);

    cache.remove({run("/bin/ls", {"ls"}), first});
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_TRUE(cache.recordCommand(run("/usr/bin/curl", curl)));
    EXPECT_EQ(cache.entry(*first)->count, 1);
}

TEST_F(CommandCacheTest, CommandLinesThatAreNotUTF8ShareOneKey) {
    const auto first = run("/bin/x", {"x", "\xff"});
    EXPECT_EQ(CommandCache::commandKey(*first), kUnableToGetHash);
    CommandCache cache;
    EXPECT_TRUE(cache.recordCommand(first));
    EXPECT_TRUE(cache.recordCommand(run("/bin/x", {"x", "\xfe"})));
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.entry(*first)->count, 2);
}

}  // namespace
}  // namespace tarvelon::sysext
