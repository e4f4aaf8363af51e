// Update-details files come out of downloaded update packages. Whatever a file holds, reading it
// must end with a result, and the values kept can never be more than the bytes that came in.

#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "vlib/update/package.h"

namespace {

class BytesReader final : public tarvelon::vlib::file::Reader {
public:
    explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
    tarvelon::platform::gostd::Result<std::size_t> Read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min(size, bytes_.size());
        std::memcpy(buffer, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }

private:
    std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvelon::vlib::update::Metadata metadata;
    BytesReader in(tarvelon::fuzz::bytesOf(data, size));
    (void)metadata.Load(in);
    std::size_t kept = 0;
    for (const auto* list : {&metadata.StopServices, &metadata.StartServices, &metadata.ExecuteCommands,
                             &metadata.DeleteServices, &metadata.DeleteFiles}) {
        for (const auto& value : *list) kept += value.size();
    }
    tarvelon::fuzz::require(kept <= size);
    return 0;
}
