#include "common/remediation/disk_image_remediation_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
namespace da = platform::disk_arbitration;
using Results = DiskImageRemediationResults;
using DiskResult = Results::DiskResult;

DiskResult entry(std::string ioClass, std::optional<std::string> name = {}, std::optional<std::string> bsdName = {},
                 std::optional<std::string> mediaPath = {}, std::optional<std::string> error = {}) {
    DiskResult result;
    result.ioClass = std::move(ioClass);
    result.name = std::move(name);
    result.bsdName = std::move(bsdName);
    result.mediaPath = std::move(mediaPath);
    result.errorMessage = std::move(error);
    return result;
}

TEST(DiskImageRemediationResults, WritesOptionalKeysOnlyWhenPresent) {
    Results results;
    results.diskImageURL = fnd::URL::parse("file:///Users/a/Installer%20Copy.dmg");
    results.disks.push_back(
        entry("IOMedia", "Apple Disk Image Media", "disk4", "IOService:/IOHDIXController/Apple Disk Image Media"));
    results.disks.push_back(entry("AppleAPFSMedia", {}, {}, {}, "unmount failed with message: <no message>"));
    EXPECT_EQ(fnd::parseJSON(results.prettyPrintedJSON()), fnd::parseJSON(R"({
        "disks": [
          {"name": "Apple Disk Image Media", "bsd_name": "disk4", "io_class": "IOMedia",
           "media_path": "IOService:/IOHDIXController/Apple Disk Image Media"},
          {"io_class": "AppleAPFSMedia", "error": "unmount failed with message: <no message>"}],
        "disk_image_url": "file:///Users/a/Installer%20Copy.dmg"})"));
    EXPECT_NE(results.prettyPrintedJSON().find("\n  "), std::string::npos);

    EXPECT_EQ(fnd::parseJSON(Results().prettyPrintedJSON()), fnd::parseJSON(R"({"disks": []})"));
    EXPECT_EQ(fnd::parseJSON(fnd::encodeJSON(Results::failed("an eject is already in progress"))),
              fnd::parseJSON(R"({"disks": [], "error": "an eject is already in progress"})"));
}

TEST(DiskImageRemediationResults, ReadsBackWithRequiredKeysOnly) {
    using Kind = fnd::DecodingError::Kind;
    EXPECT_EQ(fnd::decodeJSON<Results>(R"({"disks": []})"), Results());
    const auto read = fnd::decodeJSON<Results>(
        R"({"disks": [{"io_class": "", "extra": 1}], "disk_image_url": "file:\/\/\/a.dmg", "later": true})");
    EXPECT_EQ(read.disks, std::vector<DiskResult>{entry("")});
    EXPECT_EQ(read.diskImageURL->absoluteString(), "file:///a.dmg");
    EXPECT_THAT([] { fnd::decodeJSON<Results>(R"({"error": "x"})"); }, testing::ThrowsDecodingError(Kind::keyNotFound));
    EXPECT_THAT([] { fnd::decodeJSON<Results>(R"({"disks": [{"name": "x"}]})"); },
                testing::ThrowsDecodingError(Kind::keyNotFound));
}

// One image disk with every property, and entries whose properties, path or media cannot be read.
constexpr std::string_view kMachine = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "image", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["root"],
     "properties": {"BSD Name": "disk4", "Content": "GUID"}},
    {"id": "locked", "class": "AppleAPFSMedia", "name": "Container", "parents": ["image"],
     "properties_error": -536870207},
    {"id": "nameless", "parents": ["image"], "path": null, "properties": {"BSD Name": 7}}
  ],
  "disks": [
    {"bsd_name": "disk4", "media": "image", "whole_disk": "disk4"},
    {"bsd_name": "disk5", "media": "locked", "whole_disk": "disk5"},
    {"bsd_name": "disk6", "media": "nameless", "whole_disk": "disk6"},
    {"bsd_name": "disk7", "whole_disk": "disk7"}
  ]
})";

TEST(DiskImageRemediationResults, DiskResultRecordsWhatCanBeRead) {
    testing::TempRoot root;
    testing::LogCapture logs;
    root.writeFile("/var/db/iokit-standin/devices.json", kMachine);
    const auto session = da::Session::create();
    ASSERT_NE(session, nullptr);
    auto disk = [&](const char* media) {
        return *da::Disk::fromIOMedia(session, *platform::iokit::entryWithID(media));
    };
    EXPECT_EQ(DiskResult(disk("image")),
              entry("IOMedia", "Apple Disk Image Media", "disk4", "IOService:/Apple Disk Image Media"));
    EXPECT_EQ(DiskResult(disk("locked")), entry("AppleAPFSMedia"));
    EXPECT_EQ(DiskResult(disk("nameless")), DiskResult());

    // The disk of an image that an earlier step ejected.
    const auto gone = disk("image");
    session->store()->update([](platform::iokit::DeviceModel& model) {
        model.registry.resize(1);
        model.disks.resize(0);
    });
    EXPECT_EQ(DiskResult(gone), DiskResult());
    EXPECT_THAT(logs.messages("disk-image-remediator"),
                ::testing::ElementsAre("Unable to get property dictionary for object of AppleAPFSMedia: error code "
                                       "-536870207",
                                       "Unable to get property dictionary for object of : error code -536870160"));
}

}  // namespace
}  // namespace tarvelon::common
