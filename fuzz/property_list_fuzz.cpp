// Property lists, binary and XML: the reader, and both writers on whatever the reader accepted.
// What a writer writes must read back equal.

#include "fuzz/fuzz_target.h"
#include "platform/foundation/property_list.h"

using namespace tarvelon::platform::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value tree;
    try {
        tree = parsePropertyList(tarvelon::fuzz::bytesOf(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    try {
        // Compared in written form: a NaN is not equal to itself.
        const std::string written = writePropertyList(tree, PropertyListFormat::binary);
        tarvelon::fuzz::require(writePropertyList(parsePropertyList(written), PropertyListFormat::binary) == written);
        parsePropertyList(writePropertyList(tree, PropertyListFormat::xml));
    } catch (const EncodingError&) {
        // Values a property list cannot hold (dates out of range, identifiers above INT64_MAX).
    }
    return 0;
}
