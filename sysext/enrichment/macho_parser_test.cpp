#include "sysext/enrichment/macho_parser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <sstream>

#include "platform/foundation/file_system.h"
#include "testing/child_process.h"
#include "testing/macho_writer.h"
#include "testing/manual_work_queue.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace fnd = platform::foundation;
using testing::FatSlice;
using testing::MachOWriter;
using Fields = MachOInfo::Fields;

constexpr std::uint32_t kX86 = 7;
constexpr std::uint32_t kX86_64 = 0x01000007;
constexpr std::uint32_t kARM64 = 0x0100000C;
constexpr std::uint32_t kARM64_32 = 0x0200000C;
constexpr std::uint32_t kLoadDylib = 0xC;
constexpr std::uint32_t kLoadWeakDylib = 0x80000018;
constexpr std::uint32_t kReexportDylib = 0x8000001F;
constexpr std::uint32_t kExecute = 2;
constexpr std::uint32_t kDylib = 6;
// NOUNDEFS, DYLDLINK, TWOLEVEL, PIE
constexpr std::uint32_t kExecutableFlags = 0x00200085;

// Parses bytes as a file's start, slices beyond them read from the same bytes.
MachOInfo parseBytes(const std::string& bytes) {
    const std::string_view head = std::string_view(bytes).substr(0, MachOParser::kReadLimit);
    return MachOParser::parseHead(
        head,
        [&](std::uint64_t offset) -> std::optional<std::string> {
            if (offset >= bytes.size()) return std::string();
            return bytes.substr(offset, MachOParser::kReadLimit);
        },
        "/fixture");
}

std::string arm64Executable() {
    return MachOWriter()
        .header(kARM64, 2, kExecute, kExecutableFlags)
        .dylib(kLoadDylib, "/usr/lib/libSystem.B.dylib")
        .dylib(kLoadWeakDylib, "@rpath/Weak.framework/Weak")
        .dylib(kReexportDylib, "/usr/lib/libc++.1.dylib")
        .rpath("@executable_path/../Frameworks")
        .encryption(true, 0)
        .buildVersion(0x000B0000)
        .bytes();
}

std::string x86Executable() {
    return MachOWriter()
        .header(kX86_64, 8, kDylib, 0x1)
        .dylib(kLoadDylib, "/usr/lib/libobjc.A.dylib")
        .versionMin(0x000A0F00)
        .bytes();
}

Fields arm64Fields(bool isFat, std::vector<MachOInfo::Architecture> architectures) {
    Fields fields;
    fields.isFat = isFat;
    fields.architectures = std::move(architectures);
    fields.fileType = "MH_EXECUTE";
    fields.flags = {"NOUNDEFS", "DYLDLINK", "TWOLEVEL", "PIE"};
    fields.loadedDylibs = {"/usr/lib/libSystem.B.dylib", "@rpath/Weak.framework/Weak", "/usr/lib/libc++.1.dylib"};
    fields.rpaths = {"@executable_path/../Frameworks"};
    fields.isEncrypted = false;
    fields.minOSVersion = "11.0";
    return fields;
}

TEST(MachOParserBytes, ThinImages) {
    const auto thin = parseBytes(arm64Executable());
    EXPECT_EQ(thin.magicBytes, "0xfeedfacf");
    EXPECT_TRUE(thin.isMacho);
    ASSERT_TRUE(thin.fields);
    EXPECT_EQ(*thin.fields, arm64Fields(false, {{"ARM64", "ARM64E"}}));

    // 32-bit and byte-swapped, with numbers outside the name tables.
    const auto swapped = parseBytes(MachOWriter(false, true)
                                        .header(18, 0, 0, 0x2 | 0x80)
                                        .rpath("/opt/lib")
                                        .encryption(false, 1)
                                        .encryption(false, 0)  // a later zero does not clear it
                                        .bytes());
    EXPECT_EQ(swapped.magicBytes, "0xcefaedfe");
    ASSERT_TRUE(swapped.fields);
    EXPECT_EQ(swapped.fields->architectures, (std::vector<MachOInfo::Architecture>{{"CPU_TYPE_18", std::nullopt}}));
    EXPECT_EQ(swapped.fields->fileType, "MH_UNKNOWN_0");
    EXPECT_EQ(swapped.fields->flags, std::vector<std::string>{"TWOLEVEL"});
    EXPECT_EQ(swapped.fields->rpaths, std::vector<std::string>{"/opt/lib"});
    EXPECT_TRUE(swapped.fields->isEncrypted);
    EXPECT_FALSE(swapped.fields->minOSVersion);
}

TEST(MachOParserBytes, NotMachOAndUnusableHeaders) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string magicBytes;
        bool isMacho;
    };
    const std::vector<Case> cases = {
        {"script", "#!/bin/sh\necho hi\n", "0x622f2123", false},
        {"fat with no architectures", testing::u32be(0xCAFEBABE) + testing::u32be(0), "0xbebafeca", true},
        // A class file starts with the same bytes; its version reads as a count far above 15.
        {"fat with 16 architectures", testing::u32be(0xCAFEBABE) + testing::u32be(16) + std::string(320, '\0'),
         "0xbebafeca", true},
        {"fat header cut short", testing::u32be(0xCAFEBABE) + "\0\0", "0xbebafeca", true},
        {"thin header cut short", MachOWriter().bytes().substr(0, 31), "0xfeedfacf", true},
        {"32-bit thin header cut short", MachOWriter(false).bytes().substr(0, 27), "0xfeedface", true},
        {"fat with 32-bit slices only",
         testing::fatImage({{kX86, 3, MachOWriter(false).header(kX86, 3, kExecute, 0).bytes()},
                            {kARM64_32, 1, MachOWriter(false).header(kARM64_32, 1, kExecute, 0).bytes()}}),
         "0xbebafeca", true},
        {"arm64 slice that is itself universal", testing::fatImage({{kARM64, 0, testing::fatImage({})}}), "0xbebafeca",
         true},
    };
    for (const auto& c : cases) {
        const auto info = parseBytes(c.bytes);
        EXPECT_EQ(info.magicBytes, c.magicBytes) << c.name;
        EXPECT_EQ(info.isMacho, c.isMacho) << c.name;
        EXPECT_FALSE(info.fields) << c.name;
    }
}

TEST(MachOParserBytes, UniversalImagesPreferArm64) {
    const std::vector<MachOInfo::Architecture> x86First = {{"X86_64", "Haswell"}, {"ARM64", "ARM64E"}};
    const auto a = parseBytes(testing::fatImage({{kX86_64, 8, x86Executable()}, {kARM64, 2, arm64Executable()}}));
    ASSERT_TRUE(a.fields);
    EXPECT_EQ(*a.fields, arm64Fields(true, x86First));

    const auto b = parseBytes(testing::fatImage({{kARM64, 2, arm64Executable()}, {kX86_64, 8, x86Executable()}}));
    ASSERT_TRUE(b.fields);
    EXPECT_EQ(*b.fields, arm64Fields(true, {{"ARM64", "ARM64E"}, {"X86_64", "Haswell"}}));

    // Without arm64, the first x86_64 slice stands; other types are only listed.
    const auto c = parseBytes(testing::fatImage({{kX86, 3, MachOWriter(false).header(kX86, 3, kExecute, 0).bytes()},
                                                 {kX86_64, 0x80000003, x86Executable()},
                                                 {kX86_64, 0, arm64Executable()}}));
    ASSERT_TRUE(c.fields);
    EXPECT_EQ(c.fields->architectures,
              (std::vector<MachOInfo::Architecture>{{"X86", std::nullopt}, {"X86_64", std::nullopt}, {"X86_64", {}}}));
    EXPECT_EQ(c.fields->fileType, "MH_DYLIB");
    EXPECT_EQ(c.fields->loadedDylibs, std::vector<std::string>{"/usr/lib/libobjc.A.dylib"});
    EXPECT_EQ(c.fields->minOSVersion, "10.15");

    // An arm64 slice that does not parse leaves the x86_64 result in place.
    const auto d = parseBytes(testing::fatImage({{kX86_64, 0, x86Executable()}, {kARM64, 0, "junk"}}));
    ASSERT_TRUE(d.fields);
    EXPECT_EQ(d.fields->fileType, "MH_DYLIB");

    // Slices beyond the first 64 KiB are read from their own offset.
    const auto far =
        parseBytes(testing::fatImage({{kX86_64, 8, x86Executable()}, {kARM64, 2, arm64Executable()}}, 0x10000));
    ASSERT_TRUE(far.fields);
    EXPECT_EQ(*far.fields, arm64Fields(true, x86First));
}

TEST(MachOParserBytes, LoadCommandBounds) {
    using Result = MachOParser::LoadCommandResult;
    const auto walk = [](const MachOWriter& writer) {
        const auto info = parseBytes(writer.bytes());
        EXPECT_TRUE(info.fields);
        if (!info.fields) return Result{};
        return Result{info.fields->loadedDylibs, info.fields->rpaths, info.fields->isEncrypted,
                      info.fields->minOSVersion};
    };

    MachOWriter many;
    for (int i = 0; i < 600; ++i) many.rpath("/r" + std::to_string(i));
    const auto manyResult = walk(many);
    ASSERT_EQ(manyResult.rpaths.size(), 512u);
    EXPECT_EQ(manyResult.rpaths.back(), "/r511");

    // A command whose size is below 8 ends the walk; what came before stands.
    EXPECT_EQ(walk(MachOWriter().rpath("/a").rawCommand(0x19, 4, "").rpath("/b")).rpaths,
              std::vector<std::string>{"/a"});
    // A command reaching past the bytes ends it too, as does a count larger than the commands.
    EXPECT_EQ(walk(MachOWriter().rpath("/a").rawCommand(0x8000001C, 0xFFFFFFF0, testing::u32le(12) + "/b")).rpaths,
              std::vector<std::string>{"/a"});
    EXPECT_EQ(walk(MachOWriter().rpath("/a").commandCount(0xFFFFFFFF)).rpaths, std::vector<std::string>{"/a"});

    // Commands that run past the first 64 KiB are not seen.
    const auto filler = std::string(65536 - 64 - 8 - 8, '\0');  // "/beyond" starts 8 bytes before the end
    const auto cut = walk(MachOWriter().rpath("/a1234567890123").command(0x19, filler).rpath("/beyond"));
    EXPECT_EQ(cut.rpaths, std::vector<std::string>{"/a1234567890123"});

    // Whichever version command comes last wins; a zero patch is left out.
    EXPECT_EQ(walk(MachOWriter().versionMin(0x000A0F00).buildVersion(0x000A0D06)).minOSVersion, "10.13.6");
    EXPECT_EQ(walk(MachOWriter().buildVersion(0x000A0D06).versionMin(0x000B0000)).minOSVersion, "11.0");
    EXPECT_FALSE(walk(MachOWriter().encryption(true, 0)).isEncrypted);
    EXPECT_TRUE(walk(MachOWriter().encryption(false, 7)).isEncrypted);

    // Strings: bounded by their command, cut at NUL, repaired when not UTF-8; a string offset
    // outside the command adds nothing; values read past the bytes skip the command only.
    const auto strings = walk(MachOWriter()
                                  .command(0x8000001C, testing::u32le(12) + "no-terminator")
                                  .command(0x8000001C, testing::u32le(12) + std::string("a\0b", 3) + "\0\0\0\0\0")
                                  .command(0x8000001C, testing::u32le(12) + "bad\xff" + "\0\0\0\0")
                                  .command(0x8000001C, testing::u32le(40) + "outside")
                                  .command(0x8000001C, testing::u32le(12) + std::string(4, '\0'))
                                  .command(0xC, testing::u32le(24))  // name offset beyond its 12 bytes
                                  .rpath("/last"));
    EXPECT_EQ(strings.rpaths, (std::vector<std::string>{"no-terminator", "a", "bad\xEF\xBF\xBD", "", "/last"}));
    EXPECT_TRUE(strings.dylibs.empty());
    EXPECT_EQ(walk(MachOWriter().rpath("/a").rawCommand(0x2C, 8, "")).rpaths, std::vector<std::string>{"/a"});
}

class MachOParserTest : public ::testing::Test {
protected:
    fnd::URL write(const std::string& name, const std::string& bytes) {
        return fnd::URL::fileURL(root.writeFile("/files/" + name, bytes));
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    MachOParser parser;
};

TEST_F(MachOParserTest, ParsesOnceAndReusesWhileUnchanged) {
    const auto url = write("tool", arm64Executable());
    EXPECT_FALSE(parser.machOInfo(url));  // never started: none, silently
    parser.startParsing(url);
    parser.startParsing(url);
    const auto info = parser.machOInfo(url);
    ASSERT_TRUE(info && info->fields);
    EXPECT_EQ(info->fields->minOSVersion, "11.0");

    // Changed behind the cache's back with the same date: the cached record still answers.
    const auto record = parser.cache().get(url);
    ASSERT_TRUE(record);
    fnd::writeFile(url.path(), "#!/bin/sh\n");
    timeval times[2];
    const auto seconds = static_cast<time_t>((*record)->lastModified.timeIntervalSince1970());
    times[0] = {seconds, 0};
    times[1] = times[0];
    ASSERT_EQ(::utimes(url.path().c_str(), times), 0);
    parser.startParsing(url);
    EXPECT_TRUE(parser.machOInfo(url)->isMacho);

    // A later date: the record is stale until parsed again.
    times[0].tv_sec = times[1].tv_sec = seconds + 10;
    ASSERT_EQ(::utimes(url.path().c_str(), times), 0);
    EXPECT_FALSE(parser.machOInfo(url));
    parser.startParsing(url);
    const auto again = parser.machOInfo(url);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->isMacho);
    EXPECT_TRUE(logs.contains("Unrecognized macho magic 0x622f2123 at " + url.path()));
}

TEST_F(MachOParserTest, UnreadableFilesGiveNoInfo) {
    // Three bytes: a record without info, reused while unchanged.
    const auto shortFile = write("short", "abc");
    parser.startParsing(shortFile);
    EXPECT_FALSE(parser.machOInfo(shortFile));
    const auto record = parser.cache().get(shortFile);
    ASSERT_TRUE(record);
    EXPECT_FALSE((*record)->info);

    // A FIFO and a folder cannot be opened as files, and must not make the parser wait.
    const auto fifo = root("/fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& path : {fifo, root.makeDirectory("/folder")}) {
        const auto url = fnd::URL::fileURL(path);
        parser.startParsing(url);
        EXPECT_FALSE(parser.machOInfo(url));
        EXPECT_TRUE(logs.contains("Could not open for macho parsing: " + path)) << path;
    }
}

TEST_F(MachOParserTest, FailedJobIsCollectedAndNeverBlocks) {
    auto queue = std::make_shared<testing::ManualWorkQueue>();
    MachOParser manual(queue);
    const auto missing = fnd::URL::fileURL(root("/missing"));
    manual.startParsing(missing);
    manual.startParsing(missing);
    ASSERT_EQ(queue->pending(), 1u);
    auto waiting = std::async(std::launch::async, [&] { return manual.machOInfo(missing); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue->runAll();
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(logs.contains("Unable to retrieve macho info for " + missing.path() + ": unableToGetModificationDate"));

    // The job removed its own registration: a new start parses at once.
    root.writeFile("/missing", arm64Executable());
    manual.startParsing(missing);
    ASSERT_EQ(queue->pending(), 1u);
    queue->runAll();
    EXPECT_TRUE(manual.machOInfo(missing));

    // A repeated start for a cached file (also one without info) starts nothing.
    const auto shortFile = write("short", "abc");
    manual.startParsing(shortFile);
    queue->runAll();
    manual.startParsing(shortFile);
    manual.startParsing(missing);
    EXPECT_EQ(queue->pending(), 0u);
}

// Real objects from the LLVM toolchain, checked against llvm-objdump's reading of the same files.
class MachOToolchain : public ::testing::Test {
protected:
    // The tool's path from PATH; empty when it is not installed.
    static std::string find(const std::string& tool) {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
        for (std::string folder; std::getline(folders, folder, ':');) {
            const auto candidate = folder + "/" + tool;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return {};
    }
    void SetUp() override {
        clang = find("clang");
        objdump = find("llvm-objdump");
        lipo = find("llvm-lipo").empty() ? find("llvm-lipo-14") : find("llvm-lipo");
        if (clang.empty() || objdump.empty() || lipo.empty() ||
            (find("ld64.lld").empty() && find("ld64.lld-14").empty())) {
            GTEST_SKIP() << "the LLVM tools for Mach-O (clang, ld64.lld, llvm-lipo, llvm-objdump) are not installed";
        }
    }
    std::string run(const std::vector<std::string>& arguments) {
        const auto result = testing::runProcess(arguments);
        EXPECT_EQ(result.exitStatus, 0) << arguments[0] << ": " << result.standardError;
        return result.standardOutput;
    }
    std::string dylib(const std::string& target, const std::string& name, const std::string& source,
                      const std::vector<std::string>& extra) {
        const auto sourcePath = root.writeFile("/src/" + name + ".c", source);
        const auto output = root("/out/" + target + "-" + name);
        fnd::createDirectories(root("/out"));
        std::vector<std::string> arguments = {
            clang,      "-target", target, "-fuse-ld=lld", "-nostdlib", "-shared", "-Wl,-U,dyld_stub_binder",
            sourcePath, "-o",      output};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        run(arguments);
        return output;
    }
    // Field `name` of the Mach header line of `llvm-objdump --macho --private-header`.
    std::vector<std::string> headerWords(const std::string& path) {
        std::istringstream lines(run({objdump, "--macho", "--private-header", path}));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("MH_MAGIC", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> out;
            for (std::string word; words >> word;) out.push_back(word);
            return out;
        }
        return {};
    }

    testing::TempRoot root;
    std::string clang;
    std::string objdump;
    std::string lipo;
};

TEST_F(MachOToolchain, LinkedLibrariesThinAndUniversal) {
    const std::string dep = "int dep(void) { return 1; }\n";
    const std::string main = "int dep(void);\nint f(void) { return dep(); }\n";
    std::vector<std::string> images;
    for (const std::string target : {"arm64-apple-macos11", "x86_64-apple-macos10.15"}) {
        const auto depPath = dylib(target, "dep", dep, {"-Wl,-install_name,/usr/lib/libdep.dylib"});
        images.push_back(dylib(target, "main", main,
                               {depPath, "-Wl,-rpath,@loader_path/../lib", "-Wl,-install_name,@rpath/libmain.dylib"}));
    }
    const auto fat = root("/out/fat");
    run({lipo, "-create", images[1], images[0], "-output", fat});

    for (std::size_t i = 0; i < images.size(); ++i) {
        const auto info = MachOParser::parseFile(images[i]);
        ASSERT_TRUE(info && info->fields) << images[i];
        // "MH_MAGIC_64 ARM64 ALL 0x00 DYLIB 15 1224 NOUNDEFS DYLDLINK TWOLEVEL ..."
        const auto words = headerWords(images[i]);
        ASSERT_GE(words.size(), 7u);
        EXPECT_EQ(info->fields->architectures.at(0).name, words[1]);
        EXPECT_EQ(info->fields->fileType, "MH_" + words[4]);
        EXPECT_EQ(info->fields->flags, std::vector<std::string>(words.begin() + 7, words.end()));
        EXPECT_EQ(info->fields->loadedDylibs, std::vector<std::string>{"/usr/lib/libdep.dylib"});
        EXPECT_EQ(info->fields->rpaths, std::vector<std::string>{"@loader_path/../lib"});
        EXPECT_EQ(info->fields->minOSVersion, i == 0 ? "11.0" : "10.15");
    }

    const auto universal = MachOParser::parseFile(fat);
    ASSERT_TRUE(universal && universal->fields);
    EXPECT_TRUE(universal->fields->isFat);
    EXPECT_EQ(universal->fields->architectures,
              (std::vector<MachOInfo::Architecture>{{"X86_64", std::nullopt}, {"ARM64", std::nullopt}}));
    EXPECT_EQ(universal->fields->minOSVersion, "11.0");  // the arm64 slice's
}

}  // namespace
}  // namespace tarvelon::sysext
