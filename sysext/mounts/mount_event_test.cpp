#include "sysext/mounts/mount_event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;

// disk4s1 sits on the image media disk4, which carries the image's path with its closing NUL;
// disk5s1 has a path that is no UTF-8, disk6s1 one that is text rather than data.
constexpr const char* kDevices = R"({"registry": [
  {"id": "image", "class": "IOMedia", "name": "Apple Disk Image Media",
   "properties": {"BSD Name": "disk4", "image-path": {"$data": "L1VzZXJzL2EvRG93bmxvYWRzL3guZG1nAA=="}}},
  {"id": "part", "class": "IOMedia", "name": "Installer", "parents": ["image"], "properties": {"BSD Name": "disk4s1"}},
  {"id": "bad", "class": "IOMedia", "name": "B", "properties": {"BSD Name": "disk5s1", "image-path": {"$data": "/w=="}}},
  {"id": "text", "class": "IOMedia", "name": "T", "properties": {"BSD Name": "disk6s1", "image-path": "/a.dmg"}}
]})";

es::es_statfs_t statfs(const std::string& on, const std::string& from, uid_t owner = 0) {
    es::es_statfs_t stats;
    stats.f_mntonname = on;
    stats.f_mntfromname = from;
    stats.f_fstypename = std::string("apfs\0junk", 9);
    stats.f_owner = owner;
    return stats;
}

std::string json(const MountEvent& event) {
    std::string out;
    fnd::JSONStreamWriter writer(out);
    event.writeJSON(writer, writeISO8601Date);
    return out;
}

class MountEventTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::LogCapture logs;
};

TEST_F(MountEventTest, DispositionsMapTheFrameworkValues) {
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "EXTERNAL"}, {1, "INTERNAL"}, {2, "NETWORK"}, {3, "VIRTUAL"}, {4, "NULL"}, {5, "UNKNOWN"}, {9, "UNKNOWN"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(MountEvent::text(MountEvent::disposition(value)), text) << value;
}

TEST_F(MountEventTest, ADiskImageMountIsDescribedAndWrittenInItsKeyOrder) {
    root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
    root.writeFile("/Volumes/Installer/Installer.pkg", "x");
    MountEvent event{{MountEvent::MountStatfs::make(statfs("/Volumes/Installer", "/dev/disk4s1")),
                      MountEvent::Disposition::virtual_},
                     fnd::Date::fromUnixTime(1700000000.5),
                     std::nullopt,
                     std::nullopt};
    EXPECT_EQ(
        json(event),
        R"({"mount":{"mount_stats":{"mount_path":"\/Volumes\/Installer","bsd_name":"\/dev\/disk4s1",)"
        R"("filesystem_type":"apfs","source_image_path":"\/Users\/a\/Downloads\/x.dmg","mounting_username":"root",)"
        R"("dir_list":["\/Volumes\/Installer\/Installer.pkg"],"has_hidden_contents":false,)"
        R"("has_background_contents":false},"disposition":"VIRTUAL"},"timestamp":"2023-11-14T22:13:20Z"})");

    event.analysisResults = AnalysisResults{{{"install"}}, {}, {}, 350, "High", "details"};
    event.remediationResults = common::DiskImageRemediationResults::failed("busy");
    const auto tree = fnd::parseJSON(json(event));
    std::vector<std::string> keys;
    for (const auto& [key, value] : tree.asObject()) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("mount", "timestamp", "analysis_results", "remediation_results"));
    EXPECT_EQ(tree.find("analysis_results")->find("confidence_score")->asInteger(), 350);
    EXPECT_EQ(fnd::writeJSON(*tree.find("remediation_results")), R"({"disks":[],"error":"busy"})");
}

TEST_F(MountEventTest, WhatCannotBeFoundIsLeftOut) {
    root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
    root.makeDirectory("/Volumes/share");
    // A network mount: no registry service, an owner without an account, a volume that vanished.
    const auto network = MountEvent::MountStatfs::make(statfs("/Volumes/share", "//ada@server/share", 3999999999u));
    EXPECT_EQ(network.bsdName, "//ada@server/share");
    EXPECT_EQ(network.sourceImagePath, std::nullopt);
    EXPECT_EQ(network.mountingUsername, std::nullopt);
    EXPECT_EQ(network.errorMsg, std::nullopt);
    EXPECT_EQ(MountEvent::sourceImagePath("/dev/disk5s1"), std::nullopt);
    EXPECT_EQ(MountEvent::sourceImagePath("/dev/disk6s1"), std::nullopt);

    const auto gone = MountEvent::MountStatfs::make(statfs("/Volumes/gone", "/dev/disk9s1"));
    EXPECT_TRUE(gone.dirList.empty());
    EXPECT_EQ(gone.errorMsg, "Error listing gone: No such file or directory");
}

TEST_F(MountEventTest, OnlyTheTopLevelDecidesTheHiddenAndBackgroundFlags) {
    struct Case {
        std::vector<std::string> files;
        bool hidden;
        bool background;
    };
    const Case cases[] = {
        {{".background/bg.png", "Installer.pkg"}, true, true},
        {{"background.png"}, false, true},
        {{".Background"}, true, false},
        {{"dir/.background"}, false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        testing::TempRoot fresh;
        fresh.makeDirectory("/Volumes/V");
        for (const auto& file : c.files) fresh.writeFile("/Volumes/V/" + file, "");
        const auto stats = MountEvent::MountStatfs::make(statfs("/Volumes/V", "/dev/disk7s1"));
        const std::string name = c.files.empty() ? "(empty)" : c.files.front();
        EXPECT_EQ(stats.hasHiddenContents, c.hidden) << name;
        EXPECT_EQ(stats.hasBackgroundContents, c.background) << name;
    }
}

TEST_F(MountEventTest, NamesThatAreNoUTF8AreDecodedLenientlyAndStillWritten) {
    root.writeFile("/Volumes/V/Inst\xff\xfe.pkg", "");
    auto statsBytes = statfs("/Volumes/V", "/dev/\xc3");
    const auto stats = MountEvent::MountStatfs::make(statsBytes);
    EXPECT_EQ(stats.bsdName, "/dev/\xEF\xBF\xBD");
    ASSERT_EQ(stats.dirList.size(), 1u);
    EXPECT_EQ(stats.dirList[0], "/Volumes/V/Inst\xEF\xBF\xBD\xEF\xBF\xBD.pkg");
    const MountEvent event{
        {stats, MountEvent::Disposition::virtual_}, fnd::Date::fromUnixTime(0), std::nullopt, std::nullopt};
    EXPECT_NO_THROW(fnd::parseJSON(json(event)));
}

}  // namespace
}  // namespace tarvelon::sysext
