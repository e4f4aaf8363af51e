#include "vlib/cpu/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <string_view>

namespace tarvelon::vlib::cpu {

namespace {

constexpr std::uint32_t kHypervisorLeaf = 0x40000000;
constexpr std::uint32_t kHypervisorFeaturesLeaf = 0x40000003;

void appendRegister(std::string& text, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) text += static_cast<char>((value >> (8 * byte)) & 0xff);
}

std::string trimmed(std::string_view text) {
    const auto trim = [&text](std::string_view set) {
        const auto first = text.find_first_not_of(set);
        if (first == std::string_view::npos) {
            text = {};
            return;
        }
        text = text.substr(first, text.find_last_not_of(set) - first + 1);
    };
    trim(std::string_view("\0", 1));
    trim(" \t\n\v\f\r");
    return std::string(text);
}

std::string vendorText(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    std::string text;
    appendRegister(text, first);
    appendRegister(text, second);
    appendRegister(text, third);
    return trimmed(text);
}

}  // namespace

CpuidRegisters systemCpuid(std::uint32_t leaf) {
    CpuidRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
    // The hypervisor leaves lie outside the basic range that __get_cpuid checks against.
    __cpuid_count(leaf, 0, registers.eax, registers.ebx, registers.ecx, registers.edx);
#else
    (void)leaf;
#endif
    return registers;
}

std::string Vendor(const CpuidFunction& cpuid) {
    if ((cpuid(1).ecx & (1u << 31)) != 0) {
        const auto hypervisor = cpuid(kHypervisorLeaf);
        if (hypervisor.eax < kHypervisorFeaturesLeaf) return {};
        auto vendor = vendorText(hypervisor.ebx, hypervisor.ecx, hypervisor.edx);
        if ((cpuid(kHypervisorFeaturesLeaf).ebx & (1u << 12)) == 0) return vendor;
    }
    const auto basic = cpuid(0);
    return vendorText(basic.ebx, basic.edx, basic.ecx);
}

}  // namespace tarvelon::vlib::cpu
