#include "sysext/process/macho_info.h"

#include <gtest/gtest.h>

namespace tarvelon::sysext {
namespace {

std::string jsonOf(const MachOInfo& info) {
    std::string out;
    platform::foundation::JSONStreamWriter writer(out);
    info.writeJSON(writer);
    return out;
}

TEST(MachOInfo, NameTables) {
    EXPECT_EQ(MachOInfo::magicText(0xfeedfacf), "0xfeedfacf");
    EXPECT_EQ(MachOInfo::magicText(0x7f), "0x0000007f");
    EXPECT_EQ(MachOInfo::cpuTypeName(0x01000007), "X86_64");
    EXPECT_EQ(MachOInfo::cpuTypeName(0x0200000C), "ARM64_32");
    EXPECT_EQ(MachOInfo::cpuTypeName(18), "CPU_TYPE_18");
    EXPECT_EQ(MachOInfo::cpuTypeName(-1), "CPU_TYPE_-1");
    EXPECT_EQ(MachOInfo::subtypeName(0x01000007, 0x80000003), std::nullopt);
    EXPECT_EQ(MachOInfo::subtypeName(0x01000007, 0x80000008), "Haswell");
    EXPECT_EQ(MachOInfo::subtypeName(0x0100000C, 2), "ARM64E");
    EXPECT_EQ(MachOInfo::subtypeName(0x0100000C, 8), std::nullopt);
    EXPECT_EQ(MachOInfo::fileTypeName(2), "MH_EXECUTE");
    EXPECT_EQ(MachOInfo::fileTypeName(11), "MH_KEXT_BUNDLE");
    EXPECT_EQ(MachOInfo::fileTypeName(0), "MH_UNKNOWN_0");
    EXPECT_EQ(MachOInfo::flagNames(0x1 | 0x2 | 0x4 | 0x80 | 0x8000 | 0x10000 | 0x200000),
              (std::vector<std::string>{"NOUNDEFS", "DYLDLINK", "TWOLEVEL", "WEAK_DEFINES", "BINDS_TO_WEAK", "PIE"}));
    EXPECT_EQ(MachOInfo::flagNames(0xFFFFFFFF).size(), 14u);
    EXPECT_EQ(MachOInfo::versionString(0x000A0F00), "10.15");
    EXPECT_EQ(MachOInfo::versionString(0x000B0000), "11.0");
    EXPECT_EQ(MachOInfo::versionString(0x000A0D06), "10.13.6");
}

TEST(MachOInfo, FlatJSONForNonMachOThinAndFat) {
    EXPECT_EQ(jsonOf({"0x464c457f", false, std::nullopt}), R"({"magic_bytes":"0x464c457f","is_macho":false})");
    EXPECT_EQ(jsonOf({"0xfeedfacf", true, std::nullopt}), R"({"magic_bytes":"0xfeedfacf","is_macho":true})");

    MachOInfo thin{"0xfeedfacf", true,
                   MachOInfo::Fields{false,
                                     {{"ARM64", "ARM64E"}},
                                     "MH_EXECUTE",
                                     {"NOUNDEFS", "PIE"},
                                     {"/usr/lib/libSystem.B.dylib"},
                                     {},
                                     false,
                                     "11.0"}};
    EXPECT_EQ(jsonOf(thin),
              R"({"magic_bytes":"0xfeedfacf","is_macho":true,"is_fat":false,"architectures":[{"name":"ARM64",)"
              R"("subtype":"ARM64E"}],"file_type":"MH_EXECUTE","flags":["NOUNDEFS","PIE"],)"
              R"("loaded_dylibs":["\/usr\/lib\/libSystem.B.dylib"],"rpaths":[],"is_encrypted":false,)"
              R"("min_os_version":"11.0"})");

    MachOInfo fat{"0xbebafeca", true,
                  MachOInfo::Fields{true,
                                    {{"X86_64", std::nullopt}, {"ARM64", std::nullopt}},
                                    "MH_EXECUTE",
                                    {},
                                    {},
                                    {"@executable_path/../Frameworks"},
                                    true,
                                    std::nullopt}};
    EXPECT_EQ(jsonOf(fat),
              R"({"magic_bytes":"0xbebafeca","is_macho":true,"is_fat":true,"architectures":[{"name":"X86_64"},)"
              R"({"name":"ARM64"}],"file_type":"MH_EXECUTE","flags":[],"loaded_dylibs":[],)"
              R"("rpaths":["@executable_path\/..\/Frameworks"],"is_encrypted":true})");
}

}  // namespace
}  // namespace tarvelon::sysext
