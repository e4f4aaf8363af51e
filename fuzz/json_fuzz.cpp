// JSON text: the reader, and the writer on whatever the reader accepted.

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
    // What the writer writes reads again, and from then on stays the same text. (Only once: a
    // negative zero is written "-0", which reads back as the integer 0.)
    const std::string written = writeJSON(tree);
    const std::string again = writeJSON(parseJSON(written));
    tarvelon::fuzz::require(writeJSON(parseJSON(again)) == again);
    writeJSON(tree, JSONWriteOptions{true, true, false});
    return 0;
}
