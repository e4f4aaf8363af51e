#pragma once

// Installs a tool stand-in at "<root>/usr/bin/<name>" and puts that folder first in PATH, so the
// collectors run it through the real command runner. Each test runs in its own process, so the
// PATH change stays local.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/temp_root.h"

namespace tarvelon::agent::testing_support {

inline void installStandin(const testing::TempRoot& root, const char* standin, const std::string& name) {
    root.makeDirectory("/usr/bin");
    ASSERT_EQ(::symlink(standin, root("/usr/bin/" + name).c_str()), 0);
    ::setenv("PATH", (root("/usr/bin") + ":/usr/bin:/bin").c_str(), 1);
}

}  // namespace tarvelon::agent::testing_support
