#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/sysctl/kernel_values.h"
#include "vlib/file/json/encoding.h"
#include "vlib/vlib/hashes.h"
#include "vlib/vlib/memory.h"
#include "vlib/vlib/struct_equal.h"
#include "vlib/vlib/system.h"

namespace tarvelon::vlib::vlib {
namespace {

TEST(Humanize, BinaryAndDecimalPrefixes) {
    struct Case {
        double value;
        double base;
        std::string text;
    };
    const Case cases[] = {
        {1023, 1024, "1023 B"},          {1024, 1024, "1 KiB"},
        {17179869184.0, 1024, "16 GiB"}, {1610612736.0, 1024, "1.5 GiB"},
        {123456789, 1024, "117.7 MiB"},  {1e30, 1024, "8.272e+05 YiB"},  // past the last prefix the value stays large
        {1234.5, 0, "1234.5 B"},
    };
    for (const auto& c : cases) {
        ValueWithUnit value{c.value, "B"};
        EXPECT_EQ(value.HumanizeWithPrefixes(binaryPrefixes(), c.base), c.text) << c.value;
    }
    ValueWithUnit kept{2048, "B"};
    kept.HumanizeWithPrefixes(binaryPrefixes(), 1024);
    EXPECT_EQ(kept.Value, 2);
}

TEST(Chomp, TrimsWhiteSpaceThenTrailingNuls) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("abc\n\0\0", 6), "abc\n"},
        {"  abc \t", "abc"},
        {std::string("\0abc\0 ", 6), std::string("\0abc", 4)},
        {"\xC2\xA0x\xE2\x80\x83", "x"},  // Unicode spaces
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Chomp(in), out);
}

TEST(MD5Helpers, HexAndBase64) {
    EXPECT_EQ(HexMD5HashOfBytes(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(HexMD5HashOfBytes("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Base64MD5HashOfBytes("abc"), "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(MemoryStats, ProcessFiguresBesideNotImplemented) {
    MemoryStats stats;
    stats.AvailableBytes = 5;
    std::vector<char> held(8 << 20, 'x');  // a mapped allocation the allocator must count
    // Nothing reads the bytes, so an optimiser may leave the allocation out (clang does); this keeps it.
    asm volatile("" : : "r"(held.data()) : "memory");
    auto error = SampleMemoryStats(stats);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "not implemented");
    EXPECT_EQ(stats.AvailableBytes, 0u);
    EXPECT_EQ(stats.TotalBytes, 0u);
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's allocator keeps no figures of the C library's
    EXPECT_GE(stats.RuntimeHeapAlloc, held.size());
#endif
    EXPECT_GE(stats.RuntimeHeapSys, stats.RuntimeHeapInuse);
    EXPECT_GT(stats.RuntimeStackInuse, 0u);
    EXPECT_GT(stats.RuntimeSys, 0u);
}

TEST(MemoryStats, KeysAndText) {
    MemoryStats stats;
    stats.AvailableBytes = 1610612736;
    stats.TotalBytes = 17179869184ull;
    stats.RuntimeSys = 7;
    auto text = json::Marshal(stats);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"available_bytes":1610612736,"total_bytes":17179869184,"runtime_sys_bytes":7,)"
                     R"("runtime_heap_alloc_bytes":0,"runtime_heap_sys_bytes":0,"runtime_heap_inuse_bytes":0,)"
                     R"("runtime_heap_idle_bytes":0,"runtime_heap_released_bytes":0,"runtime_stack_inuse_bytes":0,)"
                     R"("runtime_stack_sys_bytes":0,"runtime_gc_sys_bytes":0,"runtime_other_sys_bytes":0})");
    EXPECT_EQ(stats.String(), "available memory: 1.5 GiB of 16 GiB");

    EXPECT_EQ(*json::Marshal(VolumeStats{"/", 2, 1}), R"({"path":"/","total_bytes":2,"available_bytes":1})");
    EXPECT_EQ(*json::Marshal(ProcessorStats{"cpu", {{1, 2, 0.5f}}}),
              R"({"name":"cpu","threads":[{"current_freq_mhz":1,"max_freq_mhz":2,"utilization":0.5}]})");
    RegistryKey sub;
    sub.Path = "sub";
    sub.Depth = 2;
    RegistryKey key;
    key.Path = "HKLM";
    key.Depth = 1;
    key.SubKeys = {sub};
    key.SubKeyCount = 1;
    EXPECT_EQ(*json::Marshal(key),
              R"({"path":"HKLM","depth":1,"value_count":0,"subkeys":[{"path":"sub","depth":2,"value_count":0,)"
              R"("subkey_count":0}],"subkey_count":1})");
    RegistryKey read;
    EXPECT_TRUE(json::Unmarshal(R"({"path":"p","values":null})", read));
    EXPECT_EQ(json::Unmarshal(R"({"values":[{"a":1}]})", read).error().text(),
              "json: cannot unmarshal object into Go struct field RegistryKey.values of type vlib.RegVal");
}

TEST(MultiError, PrefixAndJoinedTexts) {
    multiError errors("GetResourceStats() failed: ", {gostd::Error("a"), gostd::Error::fromErrno(ENOENT)});
    EXPECT_EQ(errors.Error(), "GetResourceStats() failed: a; no such file or directory");
    EXPECT_EQ(errors.Errors().size(), 2u);
    EXPECT_TRUE(errors.toError().is(gostd::ErrorKind::notExist));
}

class TableValues final : public platform::sysctl::KernelValues {
public:
    explicit TableValues(tl::expected<std::string, int> value) : value_(std::move(value)) {}
    tl::expected<std::string, int> valueByName(std::string_view name) const override {
        if (name != "kern.boottime") return tl::unexpected(ENOENT);
        return value_;
    }

private:
    tl::expected<std::string, int> value_;
};

TEST(LastShutdownTime, RawKernelValueDecodedLittleEndian) {
    auto time = readLastShutdownTime(TableValues(platform::sysctl::encodeTimeValue(1700000000, 250000)));
    ASSERT_TRUE(time);
    EXPECT_EQ(time->unixSeconds, 1700000000);
    EXPECT_EQ(time->nanoseconds, 250000000);
    EXPECT_FALSE(time->utc);

    EXPECT_EQ(readLastShutdownTime(TableValues("")).error().text(), "EOF");
    EXPECT_EQ(readLastShutdownTime(TableValues("12345")).error().text(), "unexpected EOF");
    EXPECT_EQ(readLastShutdownTime(TableValues(tl::unexpected(EPERM))).error().text(), "operation not permitted");

    // The agent's function value is replaceable and reads this machine by default.
    EXPECT_TRUE(getLastShutdownTime());
    auto tick = GetTickCount64();
    ASSERT_TRUE(tick);
    EXPECT_GT(*tick, 0u);
}

struct Item {
    std::string Label;
    int Count = 0;
    std::optional<std::vector<std::string>> Arguments;
    static const EqualityFields<Item>& equalityFields() {
        static const EqualityFields<Item> fields{equalityField("Label", &Item::Label),
                                                 equalityField("Count", &Item::Count),
                                                 equalityField("Arguments", &Item::Arguments)};
        return fields;
    }
};

TEST(StructIsEqual, RecordsListsAndErrors) {
    const Item a{"x", 1, std::vector<std::string>{"-a"}};
    Item b = a;
    b.Count = 2;
    EXPECT_TRUE(*StructIsEqual(a, b, {"Label", "Arguments"}));
    EXPECT_FALSE(*StructIsEqual(a, b, {"Label", "Count"}));
    EXPECT_FALSE(*StructIsEqual(a, a, {}));  // no field names

    Item absent = a, empty = a;
    absent.Arguments.reset();
    empty.Arguments.emplace();
    EXPECT_FALSE(*StructIsEqual(absent, empty, {"Arguments"}));

    const std::vector<Item> none;
    EXPECT_TRUE(*StructIsEqual(none, none, {"Label"}));
    EXPECT_FALSE(*StructIsEqual(none, none, {}));
    EXPECT_TRUE(*StructIsEqual(std::vector<Item>{a, a}, std::vector<Item>{a, b}, {"Label"}));
    EXPECT_FALSE(*StructIsEqual(std::vector<Item>{a}, std::vector<Item>{a, a}, {"Label"}));
    EXPECT_FALSE(*StructIsEqual(std::vector<Item>{a, a}, std::vector<Item>{a, b}, {"Count"}));

    EXPECT_EQ(StructIsEqual(a, none, {"Label"}).error().text(), "cannot compare different kinds");
    EXPECT_EQ(StructIsEqual(&a, &a, {"Label"}).error().text(), "not a struct or slice of structs");
    EXPECT_EQ(StructIsEqual(std::vector<int>{1}, std::vector<int>{1}, {"Label"}).error().text(),
              "not a struct or slice of structs");
    EXPECT_EQ(StructIsEqual(a, a, {"Missing"}).error().text(), "no field \"Missing\" to compare");
}

}  // namespace
}  // namespace tarvelon::vlib::vlib
