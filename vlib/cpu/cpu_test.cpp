#include "vlib/cpu/cpu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace tarvelon::vlib::cpu {
namespace {

// Three registers holding 12 bytes of text, lowest byte first.
std::array<std::uint32_t, 3> registersOf(const char (&text)[13]) {
    std::array<std::uint32_t, 3> registers{};
    std::memcpy(registers.data(), text, 12);
    return registers;
}

CpuidRegisters basicLeaf(const char (&vendor)[13]) {
    // Leaf 0 orders the vendor's bytes EBX, EDX, ECX.
    const auto r = registersOf(vendor);
    return {0x16, r[0], r[2], r[1]};
}

CpuidRegisters hypervisorLeaf(std::uint32_t highest, const char (&vendor)[13]) {
    const auto r = registersOf(vendor);
    return {highest, r[0], r[1], r[2]};
}

TEST(CpuVendor, HypervisorRules) {
    constexpr std::uint32_t kHypervisorBit = 1u << 31;
    constexpr std::uint32_t kPassThroughBit = 1u << 12;
    struct Case {
        const char* name;
        std::map<std::uint32_t, CpuidRegisters> leaves;
        const char* vendor;
    };
    const Case cases[] = {
        {"no hypervisor", {{0, basicLeaf("GenuineIntel")}, {1, {}}}, "GenuineIntel"},
        {"hypervisor leaf too low",
         {{0, basicLeaf("GenuineIntel")},
          {1, {0, 0, kHypervisorBit, 0}},
          {0x40000000, hypervisorLeaf(0x40000001, "KVMKVMKVM\0\0\0")}},
         ""},
        {"hypervisor vendor kept",
         {{0, basicLeaf("AuthenticAMD")},
          {1, {0, 0, kHypervisorBit, 0}},
          {0x40000000, hypervisorLeaf(0x40000010, "VMwareVMware")},
          {0x40000003, {}}},
         "VMwareVMware"},
        {"NULs then blanks trimmed",
         {{0, basicLeaf("GenuineIntel")},
          {1, {0, 0, kHypervisorBit, 0}},
          {0x40000000, hypervisorLeaf(0x40000003, "\0 KVMKVMKVM\0")},
          {0x40000003, {}}},
         "KVMKVMKVM"},
        {"passed through to the processor",
         {{0, basicLeaf("AuthenticAMD")},
          {1, {0, 0, kHypervisorBit, 0}},
          {0x40000000, hypervisorLeaf(0x40000003, "Microsoft Hv")},
          {0x40000003, {0, kPassThroughBit, 0, 0}}},
         "AuthenticAMD"},
    };
    for (const auto& c : cases) {
        const auto cpuid = [&c](std::uint32_t leaf) {
            const auto found = c.leaves.find(leaf);
            EXPECT_NE(found, c.leaves.end()) << c.name << ": leaf " << std::hex << leaf;
            return found == c.leaves.end() ? CpuidRegisters{} : found->second;
        };
        EXPECT_EQ(Vendor(cpuid), c.vendor) << c.name;
    }
}

TEST(CpuVendor, RealInstructionGivesATwelveLetterVendorOrAHypervisors) {
    const auto vendor = Vendor();
    EXPECT_LE(vendor.size(), 12u);
}

}  // namespace
}  // namespace tarvelon::vlib::cpu
