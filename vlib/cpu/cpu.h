#pragma once

// The processor's vendor text from the processor identification instruction, or the hypervisor's
// when the host is a virtual machine whose hypervisor does not pass the real vendor through.

#include <cstdint>
#include <functional>
#include <string>

namespace tarvelon::vlib::cpu {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
};

// One execution of the instruction for a leaf (sub-leaf 0); tests replace it with a table.
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf)>;

// The real instruction (all registers zero on processors without it).
CpuidRegisters systemCpuid(std::uint32_t leaf);

// With a hypervisor present (leaf 1, ECX bit 31): empty when its highest leaf is below 0x40000003;
// the hypervisor's vendor (leaf 0x40000000: EBX, ECX, EDX) unless leaf 0x40000003 sets EBX bit 12,
// which passes through to the processor's own vendor (leaf 0: EBX, EDX, ECX). Register bytes are
// taken lowest first; NULs are trimmed at both ends, then white space.
std::string Vendor(const CpuidFunction& cpuid = systemCpuid);

}  // namespace tarvelon::vlib::cpu
