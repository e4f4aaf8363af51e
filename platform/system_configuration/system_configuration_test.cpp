#include "platform/system_configuration/system_configuration.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "testing/temp_root.h"

namespace tarvelon::platform::system_configuration {
namespace {

std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    gethostname(buffer, sizeof buffer - 1);
    return buffer;
}

TEST(SystemConfiguration, NamesComeFromMachineInfoAndTheHostName) {
    testing::TempRoot root;
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), hostName());
    EXPECT_EQ(SCCopyLastError().code, 0);
    const std::string host = hostName();
    EXPECT_EQ(SCDynamicStoreCopyLocalHostName(), host.substr(0, host.find('.')));

    root.writeFile("/etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's MacBook\"\n");
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), "Ada's MacBook");
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), "Ada's MacBook");

    // A change to the file is read, whether it is replaced or rewritten in place; without the file
    // the host name is back.
    const std::string replacement = root.writeFile("/etc/machine-info.new", "PRETTY_HOSTNAME=Lab 7\n");
    ASSERT_EQ(std::rename(replacement.c_str(), root("/etc/machine-info").c_str()), 0);
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), "Lab 7");
    root.writeFile("/etc/machine-info", "PRETTY_HOSTNAME='Front desk'\n");
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), "Front desk");
    ASSERT_EQ(std::remove(root("/etc/machine-info").c_str()), 0);
    EXPECT_EQ(SCDynamicStoreCopyComputerName(), hostName());
}

TEST(SystemConfiguration, AnInjectedFailureIsTheLastErrorWithTheSystemsText) {
    testing::TempRoot root;
    setFailureForTesting(NameQuery::localHostName, EACCES);
    EXPECT_EQ(SCDynamicStoreCopyLocalHostName(), std::nullopt);
    EXPECT_EQ(SCCopyLastError().code, EACCES);
    EXPECT_EQ(SCCopyLastError().description, std::strerror(EACCES));
    // The other query is unaffected and clears the last error.
    EXPECT_TRUE(SCDynamicStoreCopyComputerName());
    EXPECT_EQ(SCCopyLastError().code, 0);
    setFailureForTesting(NameQuery::localHostName, 0);
    EXPECT_TRUE(SCDynamicStoreCopyLocalHostName());
}

}  // namespace
}  // namespace tarvelon::platform::system_configuration
