#include "platform/iokit/registry.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace tarvelon::platform::iokit {
namespace {

// root -> bus -> image -> part; image also lists "side" as a second parent; "loop" names itself
// through "part" to show that a cycle is walked once.
constexpr std::string_view kDevices = R"({
  "registry": [
    {"id": "root", "class": "IORegistryEntry", "name": "Root"},
    {"id": "bus", "class": "IOHDIXController", "name": "IOHDIXController", "parents": ["root"],
     "properties": {"DiskImageURL": "file:///images/a.dmg"}},
    {"id": "side", "class": "IOService", "name": "Side", "parents": ["root"]},
    {"id": "image", "class": "IOMedia", "name": "Apple Disk Image Media", "parents": ["bus", "side"],
     "properties": {"BSD Name": "disk4", "Content": "GUID-1", "Link": {"$url": "https://example.com/x"},
                    "Blob": {"$data": "AAEC"}, "Size": 512, "Nested": {"Whole": true}}},
    {"id": "part", "class": "IOMedia", "parents": ["image", "loop"], "properties_error": -536870206},
    {"id": "loop", "name": "Loop", "parents": ["part"], "path": null}
  ]
})";

std::vector<std::string> idsOf(Iterator iterator) {
    std::vector<std::string> ids;
    while (iterator.isValid()) {
        auto entry = iterator.next();
        if (!entry) break;
        ids.push_back(entry->id());
    }
    return ids;
}

class Registry : public ::testing::Test {
protected:
    RegistryEntry entry(std::string_view id) { return *entryWithID(id); }
    testing::TempRoot root;
    testing::LogCapture logs;
};

TEST_F(Registry, ReadsClassNamePathAndTypedProperties) {
    root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
    const auto image = entry("image");
    EXPECT_EQ(image.className(), "IOMedia");
    EXPECT_EQ(image.name(), "Apple Disk Image Media");
    EXPECT_EQ(image.path(), "IOService:/IOHDIXController/Apple Disk Image Media");
    EXPECT_EQ(entry("root").path(), "IOService:/");
    EXPECT_EQ(entry("loop").path(), std::nullopt);
    EXPECT_EQ(image.path("IODeviceTree"), std::nullopt);
    EXPECT_EQ(entry("part").className(), "IOMedia");
    EXPECT_EQ(entry("part").name(), std::nullopt);
    EXPECT_EQ(entry("loop").className(), std::nullopt);

    EXPECT_EQ(image.property("Content"), Property(std::string("GUID-1")));
    EXPECT_EQ(image.property("Link")->url()->absoluteString(), "https://example.com/x");
    EXPECT_EQ(image.property("Blob"), Property(Property::Data{0, 1, 2}));
    EXPECT_EQ(image.property("Size"), Property(std::int64_t{512}));
    EXPECT_EQ(image.property("Nested")->dictionary()->find("Whole")->value(), Property::Storage(true));
    EXPECT_EQ(image.property("Missing"), std::nullopt);
    EXPECT_EQ(image.properties().dictionary.keys.size(), 6u);
    EXPECT_EQ(entry("part").properties().result, static_cast<kern_return_t>(0xe00002c2));
}

TEST_F(Registry, WalksEveryLevelOnceInRegistryOrder) {
    root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
    const std::uint32_t parents = kIORegistryIterateRecursively | kIORegistryIterateParents;
    EXPECT_EQ(idsOf(createIterator(entry("part"), "IOService", parents).iterator),
              (std::vector<std::string>{"image", "bus", "root", "side", "loop"}));
    EXPECT_EQ(idsOf(createIterator(entry("part"), "IOService", kIORegistryIterateParents).iterator),
              (std::vector<std::string>{"image", "loop"}));
    EXPECT_EQ(idsOf(createIterator(entry("root"), "IOService", kIORegistryIterateRecursively).iterator),
              (std::vector<std::string>{"bus", "image", "part", "loop", "side"}));
    EXPECT_EQ(createIterator(entry("root"), "IODeviceTree", 1).result, kIOReturnBadArgument);

    EXPECT_EQ(matchingService("IOHDIXController")->id(), "bus");
    EXPECT_EQ(matchingService("IOMedia")->id(), "image");
    EXPECT_EQ(matchingService("IOHDIX"), std::nullopt);
}

TEST_F(Registry, SearchesTheEntryThenItsAncestors) {
    root.writeFile("/var/db/iokit-standin/devices.json", kDevices);
    const std::uint32_t parents = kIORegistryIterateRecursively | kIORegistryIterateParents;
    EXPECT_EQ(entry("image").searchProperty("IOService", "Content", parents), Property(std::string("GUID-1")));
    EXPECT_EQ(entry("part").searchProperty("IOService", "DiskImageURL", parents),
              Property(std::string("file:///images/a.dmg")));
    EXPECT_EQ(entry("part").searchProperty("IOService", "DiskImageURL", 0), std::nullopt);
    EXPECT_EQ(entry("root").searchProperty("IOService", "DiskImageURL", parents), std::nullopt);
}

TEST_F(Registry, ScriptedIteratorResultsAndChangesInvalidateWalks) {
    std::string devices(kDevices);
    devices.replace(devices.find(R"("name": "Side")"), 14, R"("name": "Side", "iterator_results": [0, 7])");
    root.writeFile("/var/db/iokit-standin/devices.json", devices);
    const auto side = entry("side");
    EXPECT_EQ(createIterator(side, "IOService", 1).result, kIOReturnSuccess);
    const auto failed = createIterator(side, "IOService", 1);
    EXPECT_EQ(failed.result, 7);
    EXPECT_FALSE(failed.iterator.isValid());
    auto walk = createIterator(side, "IOService", 1);
    EXPECT_EQ(walk.result, kIOReturnSuccess);
    EXPECT_TRUE(walk.iterator.isValid());

    DeviceModelStore::current()->update([](DeviceModel& model) { model.registry.pop_back(); });
    EXPECT_FALSE(walk.iterator.isValid());
}

TEST_F(Registry, MalformedDeviceFileAnswersNothing) {
    const auto path = root.writeFile("/var/db/iokit-standin/devices.json", R"({"registry": [{"id": 5}]})");
    EXPECT_EQ(matchingService("IOMedia"), std::nullopt);
    EXPECT_EQ(RegistryEntry(DeviceModelStore::current(), "x").className(), std::nullopt);
    ASSERT_FALSE(logs.messages("iokit-standin").empty());
    EXPECT_NE(logs.messages("iokit-standin").front().find(path), std::string::npos);

    for (const char* bad : {R"({"registry": [{"id": "a", "parents": ["b"]}]})", R"([])",
                            R"({"registry": [{"id": "a", "properties": {"u": {"$url": "no url"}}}]})",
                            R"({"disks": [{"bsd_name": "disk1", "dissenters": {"mount": "x"}}]})"}) {
        EXPECT_THROW(DeviceModel::parse(bad), std::invalid_argument) << bad;
    }
}

}  // namespace
}  // namespace tarvelon::platform::iokit
