#include "platform/disk_arbitration/disk_arbitration.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/temp_root.h"

namespace tarvelon::platform::disk_arbitration {
namespace {

namespace fnd = foundation;

// An image disk4 with a partition disk4s1 that carries an APFS container disk5 with volume disk5s1.
constexpr std::string_view kDevices = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "image", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["root"]},
    {"id": "store", "class": "IOMedia", "name": "Store", "parents": ["image"]},
    {"id": "container", "class": "AppleAPFSMedia", "name": "Container", "parents": ["store"]},
    {"id": "volume", "class": "AppleAPFSVolume", "name": "Installer", "parents": ["container"]},
    {"id": "internal", "class": "IOMedia", "name": "Internal", "parents": ["root"]}
  ],
  "disks": [
    {"bsd_name": "disk4", "media": "image", "whole_disk": "disk4"},
    {"bsd_name": "disk4s1", "media": "store", "whole_disk": "disk4"},
    {"bsd_name": "disk5", "media": "container", "whole_disk": "disk5",
     "dissenters": {"unmount": "Resource busy", "force_unmount": null}},
    {"bsd_name": "disk5s1", "media": "volume", "whole_disk": "disk5", "volume_path": "/Volumes/Installer"},
    {"bsd_name": "disk0", "media": "internal", "whole_disk": "disk0", "volume_path": "/",
     "delays_ms": {"eject": 600000}}
  ]
})";

struct Outcome {
    std::string disk;
    std::optional<Dissenter> dissenter;
    void* context = nullptr;
    std::thread::id thread;
};

// Makes a request and waits for its one answer.
Outcome await(const std::function<void(Disk::Callback)>& request) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    request([&](const Disk& disk, const Dissenter* dissenter, void* context) {
        promise.set_value({disk.bsdName(), dissenter ? std::optional(*dissenter) : std::nullopt, context,
                           std::this_thread::get_id()});
    });
    return future.get();
}

class DiskArbitration : public ::testing::Test {
protected:
    void SetUp() override {
        root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
        session = Session::create();
        ASSERT_NE(session, nullptr);
    }
    std::shared_ptr<const iokit::DeviceModel> model() { return session->store()->load(); }

    testing::TempRoot root;
    testing::LogCapture logs;
    std::shared_ptr<Session> session;
};

TEST_F(DiskArbitration, FindsDisksTheirWholeDiskMediaAndDescription) {
    const auto volume = Disk::fromVolumePath(session, fnd::URL::fileURL("/Volumes/Installer/", true));
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->bsdName(), "disk5s1");
    EXPECT_EQ(volume->wholeDisk()->bsdName(), "disk5");
    EXPECT_EQ(volume->wholeDisk()->wholeDisk()->bsdName(), "disk5");
    EXPECT_EQ(volume->ioMedia()->className(), "AppleAPFSVolume");
    EXPECT_EQ(Disk::fromIOMedia(session, *iokit::entryWithID("store"))->bsdName(), "disk4s1");
    EXPECT_EQ(Disk::fromIOMedia(session, *iokit::entryWithID("root")), std::nullopt);
    EXPECT_EQ(Disk::fromVolumePath(session, fnd::URL::fileURL("/Volumes/Other")), std::nullopt);

    const auto description = volume->description()->dictionary;
    EXPECT_EQ(*description.find("DAMediaBSDName"), fnd::Value("disk5s1"));
    EXPECT_EQ(*description.find("DAMediaWhole"), fnd::Value(false));
    EXPECT_EQ(*description.find("DAVolumePath"), fnd::Value("file:///Volumes/Installer/"));
    EXPECT_EQ(*description.find("DAMediaPath"),
              fnd::Value("IOService:/Apple Disk Image Media/Store/Container/Installer"));
}

TEST_F(DiskArbitration, UnmountAndEjectAnswerOnceOnTheSessionThreadAndChangeTheMachine) {
    const auto whole = *Disk::fromVolumePath(session, fnd::URL::fileURL("/Volumes/Installer"))->wholeDisk();
    int context = 0;

    const auto graceful = await([&](auto callback) { whole.unmount(kDADiskUnmountOptionWhole, callback, &context); });
    EXPECT_EQ(graceful.disk, "disk5");
    ASSERT_TRUE(graceful.dissenter);
    EXPECT_EQ(graceful.dissenter->statusString, "Resource busy");
    EXPECT_EQ(graceful.context, &context);
    EXPECT_NE(graceful.thread, std::this_thread::get_id());

    const auto forced = await([&](auto callback) {
        whole.unmount(kDADiskUnmountOptionWhole | kDADiskUnmountOptionForce, callback, nullptr);
    });
    ASSERT_TRUE(forced.dissenter);
    EXPECT_EQ(forced.dissenter->statusString, std::nullopt);
    EXPECT_TRUE(model()->disk("disk5s1")->volumePath);

    const auto image = *Disk::fromIOMedia(session, *iokit::entryWithID("image"));
    EXPECT_FALSE(await([&](auto callback) { image.unmount(kDADiskUnmountOptionWhole, callback, nullptr); }).dissenter);
    EXPECT_FALSE(await([&](auto callback) { image.eject(kDADiskEjectOptionDefault, callback, nullptr); }).dissenter);
    // The image, its partition and everything above them in the registry are gone.
    for (const char* gone : {"disk4", "disk4s1", "disk5", "disk5s1"}) EXPECT_EQ(model()->disk(gone), nullptr);
    for (const char* gone : {"image", "store", "container", "volume"}) EXPECT_EQ(model()->entry(gone), nullptr);
    EXPECT_NE(model()->disk("disk0"), nullptr);
    EXPECT_EQ(whole.ioMedia(), std::nullopt);
    EXPECT_EQ(whole.description(), std::nullopt);

    const auto again = await([&](auto callback) { image.eject(kDADiskEjectOptionDefault, callback, nullptr); });
    ASSERT_TRUE(again.dissenter);
    EXPECT_EQ(again.dissenter->status, kDAReturnNotFound);
}

TEST_F(DiskArbitration, EndingTheSessionAnswersWhatIsStillQueued) {
    const auto internal = *Disk::fromIOMedia(session, *iokit::entryWithID("internal"));
    std::vector<DAReturn> answers;
    std::mutex mutex;  // guards answers
    auto record = [&](const Disk&, const Dissenter* dissenter, void*) {
        std::lock_guard lock(mutex);
        answers.push_back(dissenter ? dissenter->status : kDAReturnSuccess);
    };
    internal.eject(kDADiskEjectOptionDefault, record, nullptr);  // waits ten minutes unless ended
    internal.unmount(kDADiskUnmountOptionDefault, record, nullptr);
    session.reset();
    EXPECT_EQ(answers, (std::vector<DAReturn>{kDAReturnNotReady, kDAReturnNotReady}));

    internal.unmount(kDADiskUnmountOptionDefault, record, nullptr);  // no session any more
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(iokit::DeviceModelStore::current()->load()->disk("disk0")->volumePath, "/");
}

TEST_F(DiskArbitration, MalformedDeviceFileFailsSessionCreation) {
    const auto path = root.writeFile("/var/db/iokit-standin/devices.json", "{\"disks\": [{}]}");
    EXPECT_EQ(Session::create(), nullptr);
    ASSERT_EQ(logs.messages("disk-arbitration-standin").size(), 1u);
    EXPECT_NE(logs.messages("disk-arbitration-standin")[0].find(path), std::string::npos);
}

}  // namespace
}  // namespace tarvelon::platform::disk_arbitration
