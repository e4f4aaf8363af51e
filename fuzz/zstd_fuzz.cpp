// zstd frames as payload files and uploads hold them. Whatever decompresses must compress and
// decompress back to itself.

#include "common/zstd/zstd.h"
#include "fuzz/fuzz_target.h"

using namespace tarvelon::common;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string content;
    try {
        content = ZStd::decompress(tarvelon::fuzz::bytesOf(data, size));
    } catch (const ZStdError&) {
        return 0;
    }
    if (!content.empty()) tarvelon::fuzz::require(ZStd::decompress(ZStd::compress(content)) == content);
    return 0;
}
