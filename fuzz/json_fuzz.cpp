// JSON text: the reader, and the writer on whatever the reader accepted. What the writer writes
// must read again.

#include "fuzz/fuzz_target.h"
#include "platform/foundation/json.h"

using namespace tarvelon::platform::foundation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value tree;
    try {
        tree = parseJSON(tarvelon::fuzz::bytesOf(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    const std::string written = writeJSON(tree);
    const Value again = parseJSON(written);
    tarvelon::fuzz::require(writeJSON(again) == written);
    writeJSON(tree, JSONWriteOptions{true, true, false});
    return 0;
}
