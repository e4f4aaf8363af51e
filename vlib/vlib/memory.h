#pragma once

// Resource figures of the host record: memory, volumes, processors, and the registry record of the
// ping reply. Keys are those the portal reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::vlib {

namespace gostd = platform::gostd;

// A value with its unit, made readable with binary or decimal prefixes.
struct ValueWithUnit {
    double Value = 0;
    std::string Unit;

    // Base 0: "%g <unit>". Otherwise the value is divided by `base` while value + 1/base is at
    // least `base` and a next prefix exists (the divided value is kept), then "%.4g <prefix><unit>".
    std::string HumanizeWithPrefixes(const std::vector<std::string>& prefixes, double base);
};

// The binary prefixes: none, "Ki" .. "Yi".
const std::vector<std::string>& binaryPrefixes();

struct SystemMemoryStats {
    std::uint64_t AvailableBytes = 0;
    std::uint64_t TotalBytes = 0;

    // "available memory: 1.5 GiB of 16 GiB"
    std::string String() const;

    static constexpr auto jsonFields() {
        return json::fields(&SystemMemoryStats::AvailableBytes, "available_bytes", &SystemMemoryStats::TotalBytes,
                            "total_bytes");
    }
};

// The system figures (zero here) and the process's own, from the allocator and procfs.
struct MemoryStats : SystemMemoryStats {
    std::uint64_t RuntimeSys = 0;           // private writable memory: data segment, heap and stack
    std::uint64_t RuntimeHeapAlloc = 0;     // allocator: bytes held by live allocations
    std::uint64_t RuntimeHeapSys = 0;       // allocator: arena and mapped chunks obtained
    std::uint64_t RuntimeHeapInuse = 0;     // allocator: in-use bytes of arena and mapped chunks
    std::uint64_t RuntimeHeapIdle = 0;      // allocator: free bytes held in the arenas
    std::uint64_t RuntimeHeapReleased = 0;  // allocator: the top chunk it can give back
    std::uint64_t RuntimeStackInuse = 0;    // the main thread's stack
    std::uint64_t RuntimeStackSys = 0;      // the same: thread stacks are not told apart
    std::uint64_t RuntimeGCSys = 0;         // page tables of the process
    std::uint64_t RuntimeOtherSys = 0;      // the rest of RuntimeSys

    static constexpr auto jsonFields() {
        return json::fields(json::embed<SystemMemoryStats>(), &MemoryStats::RuntimeSys, "runtime_sys_bytes",
                            &MemoryStats::RuntimeHeapAlloc, "runtime_heap_alloc_bytes", &MemoryStats::RuntimeHeapSys,
                            "runtime_heap_sys_bytes", &MemoryStats::RuntimeHeapInuse, "runtime_heap_inuse_bytes",
                            &MemoryStats::RuntimeHeapIdle, "runtime_heap_idle_bytes", &MemoryStats::RuntimeHeapReleased,
                            "runtime_heap_released_bytes", &MemoryStats::RuntimeStackInuse, "runtime_stack_inuse_bytes",
                            &MemoryStats::RuntimeStackSys, "runtime_stack_sys_bytes", &MemoryStats::RuntimeGCSys,
                            "runtime_gc_sys_bytes", &MemoryStats::RuntimeOtherSys, "runtime_other_sys_bytes");
    }
};

// Fills the process figures, sets the system figures to 0 and returns "not implemented": system
// memory is not collected on this platform. The process figures are valid all the same.
std::optional<gostd::Error> SampleMemoryStats(MemoryStats& stats);

struct VolumeStats {
    std::string Path;
    std::uint64_t TotalBytes = 0;
    std::uint64_t AvailableBytes = 0;
    static constexpr auto jsonFields() {
        return json::fields(&VolumeStats::Path, "path", &VolumeStats::TotalBytes, "total_bytes",
                            &VolumeStats::AvailableBytes, "available_bytes");
    }
};

struct ProcessorThreadStats {
    std::uint64_t CurrentFrequency = 0;
    std::uint64_t MaxFrequency = 0;
    float Utilization = 0;
    static constexpr auto jsonFields() {
        return json::fields(&ProcessorThreadStats::CurrentFrequency, "current_freq_mhz",
                            &ProcessorThreadStats::MaxFrequency, "max_freq_mhz", &ProcessorThreadStats::Utilization,
                            "utilization");
    }
};

struct ProcessorStats {
    std::string Name;
    std::vector<ProcessorThreadStats> Threads;
    static constexpr auto jsonFields() {
        return json::fields(&ProcessorStats::Name, "name", &ProcessorStats::Threads, "threads");
    }
};

// A registry value (not used on this platform); written as its own JSON.
class RegVal {
public:
    virtual ~RegVal() = default;
    virtual std::string GetName() const = 0;
    virtual void encodeJSON(json::Encoder& encoder) const = 0;
};

struct RegistryKey {
    std::string Path;
    std::int64_t Depth = 0;
    std::string Key;
    std::vector<std::shared_ptr<RegVal>> Values;
    std::int64_t ValueCount = 0;
    std::vector<RegistryKey> SubKeys;
    std::int64_t SubKeyCount = 0;
    static constexpr auto jsonFields() {
        return json::fields(&RegistryKey::Path, "path", &RegistryKey::Depth, "depth", &RegistryKey::Key,
                            "key,omitempty", &RegistryKey::Values, "values,omitempty", &RegistryKey::ValueCount,
                            "value_count", &RegistryKey::SubKeys, "subkeys,omitempty", &RegistryKey::SubKeyCount,
                            "subkey_count");
    }
};

}  // namespace tarvelon::vlib::vlib

namespace tarvelon::vlib::json {

// An interface value: written as its dynamic value; a JSON object or array cannot be read into it
// (Go's "cannot unmarshal ... of type vlib.RegVal"), null leaves it empty.
template <>
struct Coder<std::shared_ptr<vlib::RegVal>> {
    static std::string typeName() { return "vlib.RegVal"; }
    static bool isEmpty(const std::shared_ptr<vlib::RegVal>& v) { return v == nullptr; }
    static void encode(Encoder& e, const std::shared_ptr<vlib::RegVal>& v) {
        if (v) {
            v->encodeJSON(e);
        } else {
            e.writeNull();
        }
    }
    static void decode(Decoder& d, std::shared_ptr<vlib::RegVal>& v) {
        if (d.peek() == Decoder::Token::null) {
            d.readNull();
            v.reset();
            return;
        }
        d.mismatch(typeName());
    }
    static void describe(std::string& out, const std::shared_ptr<vlib::RegVal>& v) {
        out += v ? v->GetName() : std::string("<nil>");
    }
};

}  // namespace tarvelon::vlib::json
