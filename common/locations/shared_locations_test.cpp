#include "common/locations/shared_locations.h"

#include <gtest/gtest.h>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

TEST(SharedLocations, LieUnderTheRootFolderAndAreNeverCreated) {
    testing::TempRoot root;
    EXPECT_EQ(supportDirectory().path(), root("/Library/Application Support/Tarvelon"));
    EXPECT_EQ(supportDirectory().absoluteString(),
              "file://" + root.path() + "/Library/Application%20Support/Tarvelon/");
    EXPECT_EQ(agentDirectory().path(), root("/Library/Application Support/Tarvelon/TarvelonAgent"));
    EXPECT_EQ(mdmOverridesFile().path(), root("/Library/Application Support/com.apple.TCC/MDMOverrides.plist"));
    EXPECT_FALSE(platform::foundation::fileExists(root("/Library")));
}

}  // namespace
}  // namespace tarvelon::common
