#include "common/remediation/disk_image_remediator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace iokit = platform::iokit;
using Case = DiskImageRemediator::ErrorCase;
using ::testing::ElementsAre;
using testing::ThrowsErrorCase;

// An APFS image (disk4 -> container disk5 -> volume disk5s1), an HFS image (disk6, volume disk6s1)
// attached through the disk-image controller, a volume whose media is of no planner's class, and a
// volume whose disk has no whole disk.
constexpr std::string_view kMachine = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "hdix", "class": "IOHDIXController", "name": "IOHDIXController", "parents": ["root"]},
    {"id": "imgA", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["hdix"],
     "properties": {"BSD Name": "disk4", "DiskImageURL": "file:///Users/a/Installer.dmg"}},
    {"id": "storeA", "class": "IOMedia", "name": "Store", "parents": ["imgA"]},
    {"id": "containerA", "class": "AppleAPFSMedia", "name": "Container", "parents": ["storeA"],
     "properties": {"BSD Name": "disk5"}},
    {"id": "volA", "class": "AppleAPFSVolume", "name": "Installer", "parents": ["containerA"]},
    {"id": "imgB", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["hdix"],
     "properties": {"BSD Name": "disk6", "DiskImageURL": {"$url": "file:///Users/b/Tool.dmg"}}},
    {"id": "hfsB", "class": "IOMedia", "name": "Tool", "parents": ["imgB"], "properties": {"Content": "Apple_HFS"}},
    {"id": "odd", "class": "IOBlockStorageDevice", "name": "Odd", "parents": ["root"]},
    {"id": "internal", "class": "IOMedia", "name": "Internal", "parents": ["root"],
     "properties": {"BSD Name": "disk1"}},
    {"id": "intContainer", "class": "AppleAPFSMedia", "name": "Internal Container", "parents": ["internal"]},
    {"id": "intVol", "class": "AppleAPFSVolume", "name": "Data", "parents": ["intContainer"]}
  ],
  "disks": [
    {"bsd_name": "disk4", "media": "imgA", "whole_disk": "disk4"},
    {"bsd_name": "disk4s1", "media": "storeA", "whole_disk": "disk4"},
    {"bsd_name": "disk5", "media": "containerA", "whole_disk": "disk5"},
    {"bsd_name": "disk5s1", "media": "volA", "whole_disk": "disk5", "volume_path": "/Volumes/Installer"},
    {"bsd_name": "disk6", "media": "imgB", "whole_disk": "disk6"},
    {"bsd_name": "disk6s1", "media": "hfsB", "whole_disk": "disk6", "volume_path": "/Volumes/Tool"},
    {"bsd_name": "disk9", "media": "odd", "whole_disk": "disk9", "volume_path": "/Volumes/Odd"},
    {"bsd_name": "disk1", "media": "internal", "whole_disk": "disk1"},
    {"bsd_name": "disk3s1", "media": "intVol", "volume_path": "/Volumes/Data"}
  ]
})";

class DiskImageRemediatorTest : public ::testing::Test {
protected:
    void machine(const std::function<void(iokit::DeviceModel&)>& change = {}) {
        auto model = iokit::DeviceModel::parse(kMachine);
        if (change) change(model);
        root.writeFile("/var/db/iokit-standin/devices.json", model.serialize());
    }
    static void script(iokit::DeviceModel& model, std::string_view bsdName, iokit::DiskRequest request,
                       std::optional<std::string> status) {
        const_cast<iokit::DiskModel*>(model.disk(bsdName))->dissenters[request] = std::move(status);
    }
    std::vector<std::string> remaining() {
        std::vector<std::string> names;
        for (const auto& disk : iokit::DeviceModelStore::current()->load()->disks) names.push_back(disk.bsdName);
        return names;
    }
    // An entry as the results hold it.
    static std::string entries(const DiskImageRemediationResults& results) {
        std::string out;
        for (const auto& disk : results.disks) {
            out += disk.bsdName.value_or("?") + "/" + disk.ioClass + ":" + disk.errorMessage.value_or("ok") + ";";
        }
        return out;
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    DiskImageRemediator remediator;
};

TEST_F(DiskImageRemediatorTest, EjectsTheWholeDiskThenThePlannersDisksAndKeepsItsSession) {
    machine();
    EXPECT_THAT(remediator.queueLabel(),
                ::testing::MatchesRegex("com\\.tarvelon\\.shared\\.DiskImageRemediator\\.[0-9A-F-]{36}"));
    EXPECT_EQ(remediator.session(), nullptr);

    const auto results = remediator.remediate("/Volumes/Installer", "apfs");
    EXPECT_EQ(entries(results), "disk5/AppleAPFSMedia:ok;disk4/IOMedia:ok;");
    EXPECT_EQ(results.diskImageURL->absoluteString(), "file:///Users/a/Installer.dmg");
    EXPECT_EQ(results.disks[1].mediaPath, "IOService:/IOHDIXController/Apple Disk Image Media");
    EXPECT_THAT(remaining(), ElementsAre("disk6", "disk6s1", "disk9", "disk1", "disk3s1"));
    EXPECT_TRUE(logs.contains("Using planner: APFSPlanner"));
    EXPECT_TRUE(logs.contains("Found disk image URL: file:///Users/a/Installer.dmg"));
    EXPECT_TRUE(logs.contains("Successfully unmounted/ejected 2 disks"));
    EXPECT_FALSE(remediator.isRemediationInProgress());

    // Without a type the planners are asked; the first session is reused.
    const auto session = remediator.session();
    ASSERT_NE(session, nullptr);
    const auto hfs = remediator.remediate("/Volumes/Tool/", std::nullopt);
    EXPECT_EQ(remediator.session(), session);
    // The planner names the whole disk again: it is worked on twice, and is gone the second time.
    ASSERT_EQ(hfs.disks.size(), 2u);
    EXPECT_EQ(hfs.disks[0].bsdName, "disk6");
    EXPECT_FALSE(hfs.disks[0].errorMessage);
    EXPECT_EQ(hfs.disks[1].ioClass, "");
    EXPECT_TRUE(hfs.disks[1].errorMessage);
    EXPECT_TRUE(logs.contains("Using planner: HFSPlanner"));
}

TEST_F(DiskImageRemediatorTest, WholeCallFailuresLeaveTheFlagClearAndTheSessionKept) {
    machine();
    const struct {
        std::string path;
        std::optional<std::string> type;
        Case error;
        std::string text;
    } cases[] = {
        {"/Volumes/Missing", "apfs", Case::unableToObtainDisk, "unable to obtain disk at path: /Volumes/Missing"},
        {"/Volumes/Missing", "msdos", Case::unableToObtainDisk, "unable to obtain disk at path: /Volumes/Missing"},
        {"../../etc/passwd", std::nullopt, Case::unableToObtainDisk, "unable to obtain disk at path: ../../etc/passwd"},
        {"/Volumes/Installer", "msdos", Case::unsupportedFileSystemType, "unsupported file system type: msdos"},
        {"/Volumes/Installer", "APFS", Case::unsupportedFileSystemType, "unsupported file system type: APFS"},
        {"/Volumes/Odd", std::nullopt, Case::unableToDetermineFileSystemType,
         "unable to determine file system type at path: /Volumes/Odd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.type.value_or("<none>"));
        EXPECT_THAT([&] { remediator.remediate(c.path, c.type); }, ThrowsErrorCase(c.error, c.text));
        EXPECT_FALSE(remediator.isRemediationInProgress());
    }
    EXPECT_TRUE(logs.contains("Unable to obtain disk object for volume path /Volumes/Missing"));
    EXPECT_FALSE(logs.contains("Using planner"));

    const auto session = remediator.session();
    try {
        remediator.remediate("/Volumes/Data", "apfs");
        ADD_FAILURE() << "a volume without a whole disk was remediated";
    } catch (const DADisk::Failure& failure) {
        EXPECT_EQ(failure.value(), DADisk::Errors::unableToObtainWholeDisk);
    }
    EXPECT_FALSE(remediator.isRemediationInProgress());
    EXPECT_EQ(remediator.session(), session);
    EXPECT_EQ(remaining().size(), 9u);
    // Accepted again after every failure.
    EXPECT_EQ(remediator.remediate("/Volumes/Installer", std::nullopt).disks.size(), 2u);
}

TEST_F(DiskImageRemediatorTest, AVolumeWithoutImageContainerEjectsOnlyItsWholeDisk) {
    machine([](iokit::DeviceModel& model) {
        // The container sits directly on internal media: no image above it.
        model.entry("containerA")->parents = {"internal"};
    });
    const auto results = remediator.remediate("/Volumes/Installer", "apfs");
    EXPECT_EQ(entries(results), "disk5/AppleAPFSMedia:ok;");
    EXPECT_FALSE(results.diskImageURL);
    EXPECT_TRUE(logs.contains("Could not find disk image URL"));
}

TEST_F(DiskImageRemediatorTest, RefusalsAreRecordedPerDiskAndTheNextDiskIsStillWorked) {
    using iokit::DiskRequest;
    const struct {
        std::string name;
        std::function<void(iokit::DeviceModel&)> change;
        std::string entries;
        std::vector<std::string> remaining;
    } cases[] = {
        {"busy volume is forced",
         [](auto& m) { script(m, "disk5", DiskRequest::unmount, "Resource busy"); },
         "disk5/AppleAPFSMedia:ok;disk4/IOMedia:ok;",
         {"disk6", "disk6s1", "disk9", "disk1", "disk3s1"}},
        {"forced unmount refused: no eject, next disk processed",
         [](auto& m) {
             script(m, "disk5", DiskRequest::unmount, "Resource busy");
             script(m, "disk5", DiskRequest::forceUnmount, "Still busy");
         },
         "disk5/AppleAPFSMedia:unmount failed with message: Still busy;disk4/IOMedia:ok;",
         {"disk6", "disk6s1", "disk9", "disk1", "disk3s1"}},
        {"forced unmount refused without text",
         [](auto& m) {
             script(m, "disk5", DiskRequest::unmount, std::nullopt);
             script(m, "disk5", DiskRequest::forceUnmount, std::nullopt);
         },
         "disk5/AppleAPFSMedia:unmount failed with message: <no message>;disk4/IOMedia:ok;",
         {"disk6", "disk6s1", "disk9", "disk1", "disk3s1"}},
        {"eject refused",
         [](auto& m) { script(m, "disk4", DiskRequest::eject, "Device in use"); },
         "disk5/AppleAPFSMedia:ok;disk4/IOMedia:eject failed with message: Device in use;",
         {"disk4", "disk4s1", "disk6", "disk6s1", "disk9", "disk1", "disk3s1"}},
        {"every disk fails",
         [](auto& m) {
             for (const auto* bsd : {"disk4", "disk5"}) {
                 script(m, bsd, DiskRequest::unmount, "busy");
                 script(m, bsd, DiskRequest::forceUnmount, "busy");
             }
         },
         "disk5/AppleAPFSMedia:unmount failed with message: busy;disk4/IOMedia:unmount failed with message: busy;",
         {"disk4", "disk4s1", "disk5", "disk5s1", "disk6", "disk6s1", "disk9", "disk1", "disk3s1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine(c.change);
        DiskImageRemediator fresh;
        const auto results = fresh.remediate("/Volumes/Installer", std::nullopt);
        EXPECT_EQ(entries(results), c.entries);
        EXPECT_EQ(remaining(), c.remaining);
        EXPECT_FALSE(fresh.isRemediationInProgress());
    }
    EXPECT_TRUE(logs.contains("Graceful unmount failed, falling back to force unmount"));
    EXPECT_TRUE(logs.contains("Failed to unmount disk: eject failed with message: Device in use"));
    EXPECT_TRUE(logs.contains("Returning failure with status no status"));
    EXPECT_TRUE(logs.contains("Successfully unmounted/ejected 2 disks"));
}

TEST_F(DiskImageRemediatorTest, ASecondCallWhileTheFirstWaitsIsRefusedAndTheFirstCompletes) {
    machine([](iokit::DeviceModel& model) {
        const_cast<iokit::DiskModel*>(model.disk("disk5"))->delaysMilliseconds[iokit::DiskRequest::unmount] = 2000;
    });
    auto first = std::async(std::launch::async, [&] { return remediator.remediate("/Volumes/Installer", "apfs"); });
    while (!remediator.isRemediationInProgress()) std::this_thread::yield();

    EXPECT_THAT([&] { remediator.remediate("/Volumes/Tool", "hfs"); },
                ThrowsErrorCase(Case::ejectInProgress, "an eject is already in progress"));
    EXPECT_EQ(entries(first.get()), "disk5/AppleAPFSMedia:ok;disk4/IOMedia:ok;");
    EXPECT_TRUE(logs.contains("A remediation is already in progress"));
    EXPECT_FALSE(remediator.isRemediationInProgress());
    EXPECT_EQ(remediator.remediate("/Volumes/Tool", "hfs").disks[0].bsdName, "disk6");
}

}  // namespace
}  // namespace tarvelon::common
