#include "common/remediation/disk_image_planners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/foundation/file_system.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace da = platform::disk_arbitration;
namespace iokit = platform::iokit;
using ::testing::ElementsAre;
using testing::ThrowsErrorCase;

iokit::Dictionary properties(fnd::Value::Object members) {
    return *iokit::propertyFromJSON(fnd::Value(std::move(members))).dictionary();
}

// An APFS image (disk4 -> container disk5 -> volume disk5s1), an HFS image (disk6, volume disk6s1)
// attached through the disk-image controller, and an internal APFS disk outside it.
constexpr std::string_view kMachine = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "hdix", "class": "IOHDIXController", "name": "IOHDIXController", "parents": ["root"]},
    {"id": "imgA", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["hdix"],
     "properties": {"DiskImageURL": "file:///Users/a/Installer.dmg"}},
    {"id": "storeA", "class": "IOMedia", "name": "Store", "parents": ["imgA"]},
    {"id": "containerA", "class": "AppleAPFSMedia", "name": "Container", "parents": ["storeA"]},
    {"id": "volA", "class": "AppleAPFSVolume", "name": "Installer", "parents": ["containerA"]},
    {"id": "imgB", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["hdix"],
     "properties": {"DiskImageURL": {"$url": "file:///Users/b/Tool.dmg"}}},
    {"id": "hfsB", "class": "IOMedia", "name": "Tool", "parents": ["imgB"], "properties": {"Content": "Apple_HFS"}},
    {"id": "internal", "class": "IOMedia", "name": "Internal", "parents": ["root"]},
    {"id": "intContainer", "class": "AppleAPFSMedia", "name": "Internal Container", "parents": ["internal"]},
    {"id": "intVol", "class": "AppleAPFSVolume", "name": "Macintosh HD", "parents": ["intContainer"],
     "properties": {"DiskImageURL": "not a url"}}
  ],
  "disks": [
    {"bsd_name": "disk4", "media": "imgA", "whole_disk": "disk4"},
    {"bsd_name": "disk4s1", "media": "storeA", "whole_disk": "disk4"},
    {"bsd_name": "disk5", "media": "containerA", "whole_disk": "disk5"},
    {"bsd_name": "disk5s1", "media": "volA", "whole_disk": "disk5", "volume_path": "/Volumes/Installer"},
    {"bsd_name": "disk6", "media": "imgB", "whole_disk": "disk6"},
    {"bsd_name": "disk6s1", "media": "hfsB", "whole_disk": "disk6", "volume_path": "/Volumes/Tool"},
    {"bsd_name": "disk1", "media": "internal", "whole_disk": "disk1"},
    {"bsd_name": "disk3", "media": "intContainer", "whole_disk": "disk3"},
    {"bsd_name": "disk3s1", "media": "intVol", "whole_disk": "disk3", "volume_path": "/"}
  ]
})";

class DiskImagePlanners : public ::testing::Test {
protected:
    // Writes the machine, changed as the test needs, and opens a session on it.
    void machine(const std::function<void(iokit::DeviceModel&)>& change = {}) {
        auto model = iokit::DeviceModel::parse(kMachine);
        if (change) change(model);
        root.writeFile("/var/db/iokit-standin/devices.json", model.serialize());
        session = da::Session::create();
        ASSERT_NE(session, nullptr);
    }
    da::Disk volume(const std::string& path) { return *da::Disk::fromVolumePath(session, fnd::URL::fileURL(path)); }
    std::vector<std::string> names(const std::vector<da::Disk>& disks) {
        std::vector<std::string> out;
        for (const auto& disk : disks) out.push_back(disk.bsdName());
        return out;
    }
    static iokit::RegistryEntryModel& entry(iokit::DeviceModel& model, std::string_view id) { return *model.entry(id); }
    static iokit::DiskModel& disk(iokit::DeviceModel& model, std::string_view bsdName) {
        return *const_cast<iokit::DiskModel*>(model.disk(bsdName));
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    std::shared_ptr<da::Session> session;
    const DiskImageRemediator::APFSPlanner apfs;
    const DiskImageRemediator::HFSPlanner hfs;
};

TEST(DiskImageRemediatorErrors, Texts) {
    using Errors = DiskImageRemediator::Errors;
    const std::pair<Errors, const char*> cases[] = {
        {Errors::unsupportedFileSystemType("msdos"), "unsupported file system type: msdos"},
        {Errors::unableToCreateDiskFromIOMedia("IOService:/x"),
         "unable to create disk from IOMedia at path: IOService:/x"},
        {Errors::unableToObtainDisk("/Volumes/A"), "unable to obtain disk at path: /Volumes/A"},
        {Errors::unableToObtainSupportingDisk("/Volumes/A"), "unable to obtain supporting disk at path: /Volumes/A"},
        {Errors::unmountFailed("Resource busy"), "unmount failed with message: Resource busy"},
        {Errors::unmountFailed(std::nullopt), "unmount failed with message: <no message>"},
        {Errors::ejectFailed("Busy"), "eject failed with message: Busy"},
        {Errors::ejectFailed(std::nullopt), "eject failed with message: <no message>"},
        {Errors::ioOperationFailed("m", -5), "IO operation failed with error code -5 and message: m"},
        {Errors::ioOperationFailed(std::nullopt, std::nullopt),
         "IO operation failed with error code <unknown> and message: <no message>"},
        {Errors::unableToDetermineFileSystemType("/V"), "unable to determine file system type at path: /V"},
        {Errors::unableToCreateSession(), "unable to create Disk Arbitration session"},
        {Errors::ejectInProgress(), "an eject is already in progress"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(remediationErrorText(error), text);
    EXPECT_EQ(Errors::ioOperationFailed("m", -5).message(), "m");
    EXPECT_EQ(Errors::ioOperationFailed("m", -5).errorCode(), -5);
}

TEST_F(DiskImagePlanners, CanHandleByExactMediaClass) {
    machine([](iokit::DeviceModel& model) {
        entry(model, "storeA").className = "IOMediaX";
        model.disks.push_back({.bsdName = "disk9s1", .volumePath = "/Volumes/Bare"});
        model.disks.push_back({.bsdName = "disk4s1x", .media = "storeA", .volumePath = "/Volumes/Other"});
        model.disks.push_back({.bsdName = "disk5s2", .media = "containerA", .volumePath = "/Volumes/Container"});
    });
    struct Case {
        const char* path;
        bool apfs;
        bool hfs;
    };
    for (const Case& c : {Case{"/Volumes/Installer", true, false}, Case{"/Volumes/Tool", false, true},
                          Case{"/Volumes/Container", false, false}, Case{"/Volumes/Other", false, false},
                          Case{"/Volumes/Bare", false, false}}) {
        EXPECT_EQ(apfs.canHandle(volume(c.path)), c.apfs) << c.path;
        EXPECT_EQ(hfs.canHandle(volume(c.path)), c.hfs) << c.path;
    }
}

TEST_F(DiskImagePlanners, APFSFindsTheImageAboveTheContainer) {
    machine();
    EXPECT_THAT(names(apfs.supportingDisks(volume("/Volumes/Installer"), session)), ElementsAre("disk4"));
    EXPECT_THAT(logs.messages("apfs-disk-image-remediation-planner"),
                ElementsAre("Traversing upward to find Apple Disk Image Media container",
                            "Found parent Apple Disk Image Media container"));

    EXPECT_TRUE(apfs.supportingDisks(volume("/"), session).empty());
    EXPECT_EQ(logs.messages("apfs-disk-image-remediation-planner").back(),
              "Failed to find parent Apple Disk Image Media container");
}

TEST_F(DiskImagePlanners, APFSFailures) {
    machine([](iokit::DeviceModel& model) {
        std::erase_if(model.disks, [](const auto& d) { return d.bsdName == "disk4"; });  // the image has no disk
        disk(model, "disk3s1").wholeDisk.reset();
    });
    EXPECT_THAT([&] { apfs.supportingDisks(volume("/Volumes/Installer"), session); },
                ThrowsErrorCase(DiskImageRemediator::ErrorCase::unableToCreateDiskFromIOMedia,
                                "unable to create disk from IOMedia at path: "
                                "IOService:/IOHDIXController/Apple Disk Image Media"));
    EXPECT_THAT([&] { apfs.supportingDisks(volume("/"), session); },
                ThrowsErrorCase(DADisk::Errors::unableToObtainWholeDisk));

    machine([](iokit::DeviceModel& model) { disk(model, "disk4").wholeDisk.reset(); });
    EXPECT_THAT([&] { apfs.supportingDisks(volume("/Volumes/Installer"), session); },
                ThrowsErrorCase(DADisk::Errors::unableToObtainWholeDisk));
    EXPECT_EQ(remediationErrorText(DADisk::error(DADisk::Errors::unableToObtainWholeDisk)),
              "The operation couldn’t be completed. (Tarvelon.DADisk.Errors error 0.)");
}

TEST_F(DiskImagePlanners, RegistrySearchFailures) {
    machine([](iokit::DeviceModel& model) {
        entry(model, "containerA").iteratorResults = {-536870211};
        entry(model, "intContainer").iteratorResults = {0, -536870211};  // the check passes, the pass fails
    });
    EXPECT_THAT(
        [&] { apfs.supportingDisks(volume("/Volumes/Installer"), session); },
        ThrowsErrorCase(DiskImageRemediator::ErrorCase::ioOperationFailed,
                        "IO operation failed with error code -536870211 and message: could not create iterator"));
    EXPECT_TRUE(apfs.supportingDisks(volume("/"), session).empty());
    EXPECT_EQ(logs.messages("apfs-disk-image-remediation-planner").back(),
              "Failed to find parent Apple Disk Image Media container");
}

TEST_F(DiskImagePlanners, HFSMatchesContentUnderTheController) {
    machine();
    EXPECT_THAT(names(hfs.supportingDisks(volume("/Volumes/Tool"), session)), ElementsAre("disk6"));
    EXPECT_THAT(logs.messages("hfs-disk-image-remediation-planner"),
                ElementsAre("Found volume with matching content UUID"));

    // A second image listed earlier whose volume has the same content wins.
    machine([](iokit::DeviceModel& model) {
        auto image = entry(model, "imgB");
        image.id = "imgC";
        auto volume = entry(model, "hfsB");
        volume.id = "hfsC";
        volume.parents = {"imgC"};
        model.registry.insert(model.registry.begin() + 2, {image, volume});
        model.disks.push_back({.bsdName = "disk7", .media = "imgC", .wholeDisk = "disk7"});
        model.disks.push_back({.bsdName = "disk7s1", .media = "hfsC", .wholeDisk = "disk7"});
    });
    EXPECT_THAT(names(hfs.supportingDisks(volume("/Volumes/Tool"), session)), ElementsAre("disk7"));

    // Content outside the controller's images: nothing.
    machine([](iokit::DeviceModel& model) { entry(model, "intVol").properties = properties({{"Content", "Other"}}); });
    EXPECT_TRUE(hfs.supportingDisks(volume("/"), session).empty());
    EXPECT_EQ(logs.messages("hfs-disk-image-remediation-planner").back(),
              "Failed to find volume with matching content UUID (running on a VM?)");
}

TEST_F(DiskImagePlanners, HFSFailures) {
    using Case = DiskImageRemediator::ErrorCase;
    machine();
    EXPECT_THAT([&] { hfs.supportingDisks(volume("/Volumes/Installer"), session); },
                ThrowsErrorCase(Case::ioOperationFailed,
                                "IO operation failed with error code <unknown> and message: "
                                "could not get content from source volume"));
    machine([](iokit::DeviceModel& model) { entry(model, "hdix").className = "IOService"; });
    EXPECT_THAT([&] { hfs.supportingDisks(volume("/Volumes/Tool"), session); },
                ThrowsErrorCase(Case::ioOperationFailed,
                                "IO operation failed with error code <unknown> and message: "
                                "could not get IOHDIXController"));
}

TEST_F(DiskImagePlanners, DiskImageURLOnTheMediaOrAnAncestor) {
    machine([](iokit::DeviceModel& model) {
        entry(model, "volA").properties = properties({{"DiskImageURL", "file:///own.dmg"}});
    });
    struct Case {
        const char* path;
        std::optional<std::string> url;
    };
    for (const Case& c : {Case{"/Volumes/Installer", "file:///own.dmg"},
                          Case{"/Volumes/Tool", "file:///Users/b/Tool.dmg"}, Case{"/", std::nullopt}}) {
        const auto url = apfs.diskImageURL(volume(c.path));
        EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.url) << c.path;
    }
    machine();
    EXPECT_EQ(hfs.diskImageURL(volume("/Volumes/Installer"))->absoluteString(), "file:///Users/a/Installer.dmg");
}

}  // namespace
}  // namespace tarvelon::common
