#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testing/temp_root.h"
#include "vlib/log/log_capture.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::settings {
namespace {

// Each case puts the file back the way the suite configured it.
class SettingsFile : public ::testing::Test {
protected:
    void TearDown() override { Configure(saved_); }
    std::string write(const std::string& text, mode_t mode) {
        const std::string path =
            root_.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/Settings.json", text);
        ::chmod(path.c_str(), mode);
        return path;
    }
    testing::TempRoot root_;
    Settings saved_ = Get();
};

TEST_F(SettingsFile, TrustedFileOverlaysTheGivenKeys) {
    write(R"({"portalAPIBaseURL": "https://127.0.0.1:1/api/v1", "publicResolverDNSPort": 5353,
              "errorReportingSendTimeoutMilliseconds": 2000, "unknown": true})",
          0600);
    EXPECT_EQ(defaultFilePath(), root_("/Library/Application Support/Tarvelon/TarvelonAgent/Settings.json"));
    ASSERT_TRUE(LoadFile());
    EXPECT_EQ(Get().portalAPIBaseURL, "https://127.0.0.1:1/api/v1");
    EXPECT_EQ(Get().publicResolverDNSPort, 5353);
    EXPECT_EQ(Get().errorReportingSendTimeout, std::chrono::milliseconds(2000));
    EXPECT_EQ(Get().probeHostName, saved_.probeHostName);
}

TEST_F(SettingsFile, UntrustedOrMalformedFilesAreIgnoredWithAWarning) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> arrange;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"group writable", [](const std::string& p) { ::chmod(p.c_str(), 0620); }, R"({"checkInURL": "x"})"},
        {"others writable", [](const std::string& p) { ::chmod(p.c_str(), 0606); }, R"({"checkInURL": "x"})"},
        {"owned by another user",
         [](const std::string& p) {
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         },
         R"({"checkInURL": "x"})"},
        {"a link to a trusted file",
         [](const std::string& p) {
             std::filesystem::rename(p, p + ".real");
             std::filesystem::create_symlink(p + ".real", p);
         },
         R"({"checkInURL": "x"})"},
        {"malformed", [](const std::string&) {}, R"({"checkInURL": )"},
        {"not an object", [](const std::string&) {}, R"(["checkInURL"])"},
        {"wrong type", [](const std::string&) {}, R"({"checkInURL": "x", "publicResolverDNSPort": "53"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
        log::fakes::LogCapture capture;
        const std::string path = write(c.text, 0600);
        c.arrange(path);
        EXPECT_FALSE(LoadFile());
        EXPECT_EQ(Get().checkInURL, saved_.checkInURL);
        ASSERT_EQ(capture.entries().size(), 1u);
        EXPECT_EQ(capture.entries()[0].rfind("warn ignoring settings file", 0), 0u) << capture.entries()[0];
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".real");
    }
}

TEST_F(SettingsFile, MissingFileIsSilent) {
    log::fakes::LogCapture capture;
    EXPECT_FALSE(LoadFile());
    EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
}  // namespace tarvelon::vlib::settings
