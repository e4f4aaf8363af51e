// Bundle archives come from the update server. Whatever an archive holds, extracting it must end
// with a result and write nothing outside its destination folder.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.h"
#include "platform/tools/zip_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char folder[] = "/tmp/bundle-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    const std::string base = folder;
    std::filesystem::create_directory(base + "/inside");
    {
        std::ofstream out(base + "/archive.zip", std::ios::binary);
        const auto bytes = tarvelon::fuzz::bytesOf(data, size);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    (void)tarvelon::platform::tools::extractZip(base + "/archive.zip", base + "/inside/dest",
                                                {.maxEntries = 1000, .maxTotalBytes = 16 << 20});
    // Only the archive and the destination's folders may exist at the top.
    for (const auto& entry : std::filesystem::directory_iterator(base)) {
        const auto name = entry.path().filename().string();
        if (name != "archive.zip" && name != "inside") std::abort();
    }
    for (const auto& entry : std::filesystem::directory_iterator(base + "/inside")) {
        if (entry.path().filename() != "dest") std::abort();
    }
    std::filesystem::remove_all(base);
    return 0;
}
