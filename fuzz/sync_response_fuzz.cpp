// The portal's sync reply: decoding either succeeds or fails with a decoding error or the
// unreadable-configuration error; a reply that decodes encodes to one that decodes the same.

#include <optional>

#include "fuzz/fuzz_target.h"
#include "platform/foundation/json.h"
#include "velmora/sync_records.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::optional<velmora::SyncResponse> decoded;
    try {
        decoded = fnd::decodeJSON<velmora::SyncResponse>(bytes);
    } catch (const fnd::DecodingError&) {
        return 0;
    } catch (const velmora::SyncResponseError&) {
        return 0;
    }
    const auto again = fnd::decodeJSON<velmora::SyncResponse>(fnd::encodeJSON(*decoded));
    fuzz::require(again.time == decoded->time);
    fuzz::require(again.presignedURLStrings == decoded->presignedURLStrings);
    fuzz::require(again.multiLabelConfigs == decoded->multiLabelConfigs);
    fuzz::require(again.overrideConfig == decoded->overrideConfig);
    fuzz::require(again.uploadContext == decoded->uploadContext);
    decoded->presignedURLs();
    return 0;
}
