#include "platform/tools/zip_extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "platform/foundation/file_system.h"
#include "testing/child_process.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"

namespace tarvelon::platform::tools {
namespace {

namespace fnd = foundation;
using ::testing::HasSubstr;
using testing::ZipWriter;

constexpr std::uint32_t unixMode(std::uint32_t mode) { return mode << 16; }

class ZipExtraction : public ::testing::Test {
protected:
    std::string archive(const ZipWriter& writer) { return root.writeFile("/archive.zip", writer.finish()); }
    // Everything under the root besides the archive and the destination.
    std::vector<std::string> strays() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
            const std::string path = entry.path().string();
            if (path == root("/archive.zip") || path == root("/dest") || path.starts_with(root("/dest/"))) continue;
            found.push_back(path);
        }
        return found;
    }

    testing::TempRoot root;
};

TEST_F(ZipExtraction, KeepsModesAndLinksAndSkipsResourceForks) {
    ZipWriter writer;
    writer.addDirectory("Tarvelon.app/Contents/MacOS")
        .addEntry("Tarvelon.app/Contents/MacOS/Tarvelon", "#!/bin/sh\n", ZIP_OPSYS_UNIX, unixMode(S_IFREG | 0755))
        .addEntry("Tarvelon.app/Contents/Info.plist", "<plist/>", ZIP_OPSYS_UNIX, unixMode(S_IFREG | 0640))
        .addEntry("Tarvelon.app/Contents/Current", "MacOS/Tarvelon", ZIP_OPSYS_UNIX, unixMode(S_IFLNK | 0777))
        .addFile("__MACOSX/Tarvelon.app/._Info.plist", "fork");
    ASSERT_EQ(extractZip(archive(writer), root("/dest")), std::nullopt);

    struct stat info {};
    ASSERT_EQ(::stat(root("/dest/Tarvelon.app/Contents/MacOS/Tarvelon").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(root("/dest/Tarvelon.app/Contents/Info.plist").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(fnd::readFile(root("/dest/Tarvelon.app/Contents/MacOS/Tarvelon")), "#!/bin/sh\n");
    EXPECT_EQ(std::filesystem::read_symlink(root("/dest/Tarvelon.app/Contents/Current")), "MacOS/Tarvelon");
    EXPECT_FALSE(std::filesystem::exists(root("/dest/__MACOSX")));
}

TEST_F(ZipExtraction, HostileArchivesWriteNothingOutside) {
    const auto link = [](std::string name, std::string target) {
        return std::tuple{std::move(name), std::move(target), unixMode(S_IFLNK | 0777)};
    };
    const auto file = [](std::string name) {
        return std::tuple{std::move(name), std::string("x"), unixMode(S_IFREG | 0644)};
    };
    struct Row {
        const char* name;
        std::vector<std::tuple<std::string, std::string, std::uint32_t>> entries;
        const char* error;
    };
    const std::vector<Row> rows = {
        {"climbing name", {file("../outside")}, "leaves the destination"},
        {"climbing inside a path", {file("Tarvelon.app/../../outside")}, "leaves the destination"},
        {"absolute name", {file("/outside")}, "leaves the destination"},
        {"link out of the folder", {link("Tarvelon.app/out", "../../outside")}, "leaves the bundle"},
        {"link to the folder above the bundle", {link("Tarvelon.app/up", "..")}, "leaves the bundle"},
        {"absolute link", {link("Tarvelon.app/abs", root.path())}, "leaves the bundle"},
        {"file through a link", {link("Tarvelon.app/here", "."), file("Tarvelon.app/here/x")}, "cannot open folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(root("/dest"));
        ZipWriter writer;
        for (const auto& [name, bytes, attributes] : row.entries)
            writer.addEntry(name, bytes, ZIP_OPSYS_UNIX, attributes);
        const auto problem = extractZip(archive(writer), root("/dest"));
        ASSERT_TRUE(problem.has_value());
        EXPECT_THAT(*problem, HasSubstr(row.error));
        EXPECT_THAT(strays(), ::testing::IsEmpty());
    }
}

TEST_F(ZipExtraction, CapsEntriesAndBytes) {
    ZipWriter writer;
    writer.addFile("a", std::string(100, 'a')).addFile("b", std::string(100, 'b'));
    const std::string path = archive(writer);
    EXPECT_THAT(extractZip(path, root("/dest"), {.maxEntries = 1}).value_or(""), HasSubstr("too many entries"));
    std::filesystem::remove_all(root("/dest"));
    EXPECT_THAT(extractZip(path, root("/dest"), {.maxTotalBytes = 150}).value_or(""), HasSubstr("too large"));
    std::filesystem::remove_all(root("/dest"));
    EXPECT_EQ(extractZip(path, root("/dest"), {.maxTotalBytes = 200}), std::nullopt);
}

TEST_F(ZipExtraction, DittoStandIn) {
    ZipWriter writer;
    writer.addFile("Tarvelon.app/Contents/Info.plist", "<plist/>");
    const std::string path = archive(writer);
    auto ran = testing::runProcess({DITTO_TOOL, "-k", "-x", "--rsrc", path, root("/dest")});
    EXPECT_EQ(ran.exitStatus, 0) << ran.standardError;
    EXPECT_EQ(fnd::readFile(root("/dest/Tarvelon.app/Contents/Info.plist")), "<plist/>");

    const std::string broken = root.writeFile("/broken.zip", "not a zip");
    ran = testing::runProcess({DITTO_TOOL, "-k", "-x", "--rsrc", broken, root("/other")});
    EXPECT_EQ(ran.exitStatus, 1);
    EXPECT_THAT(ran.standardError, HasSubstr("ditto: "));
    EXPECT_EQ(testing::runProcess({DITTO_TOOL, "-c", path, root("/x")}).exitStatus, 1);
}

}  // namespace
}  // namespace tarvelon::platform::tools
