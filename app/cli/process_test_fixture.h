#pragma once

// A test root holding the application bundle with a copy of the real `Tarvelon` executable (the
// executable finds its bundle from its own path, so a link would not do) and the launchctl
// stand-in at "<root>/bin/launchctl".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/application_bundle.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"

namespace tarvelon::app {

class AppProcessTest : public ::testing::Test {
protected:
    void buildBundle(const std::map<std::string, std::string>& resources = {}) {
        bundle_.resources = resources;
        bundle_.systemExtension.reset();
        bundle_.velmora = false;
        bundlePath_ = bundle_.build(root_);
        const std::string executable = bundle_.executablePath(root_);
        std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
        std::filesystem::copy_file(TARVELON_EXECUTABLE, executable, std::filesystem::copy_options::overwrite_existing);
        ::chmod(executable.c_str(), 0755);
        root_.makeDirectory("/bin");
        std::filesystem::create_symlink(LAUNCHCTL_TOOL, root_("/bin/launchctl"));
    }

    ::tarvelon::testing::ProcessResult run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), bundle_.executablePath(root_));
        return ::tarvelon::testing::runProcess(arguments);
    }

    ::tarvelon::testing::TempRoot root_;
    ::tarvelon::testing::ApplicationBundle bundle_;
    std::string bundlePath_;
};

}  // namespace tarvelon::app
