// Log store files: JSON lines that every process of the system appends to, read back by the
// daemon's SIEM feed. A reader skips what it cannot use; whatever it reads writes back as one line
// that reads the same.

#include "fuzz/fuzz_target.h"
#include "platform/oslog/log_store.h"

using namespace tarvelon::platform::oslog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (const auto& entry : parseStoreLines(tarvelon::fuzz::bytesOf(data, size))) {
        const std::string line = encodeStoreLine(entry);
        tarvelon::fuzz::require(line.find('\n') == std::string::npos);
        const auto again = parseStoreLine(line);
        tarvelon::fuzz::require(again.has_value() && encodeStoreLine(*again) == line);
    }
    return 0;
}
