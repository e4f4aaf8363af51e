// Keyed records as they arrive from the portal and from files: the first byte chooses the record
// and the form (JSON or property list), the rest is the document. A record that decodes and
// encodes again must decode back equal from its own file.

#include <optional>

#include "common/config/agent_config.h"
#include "common/config/edr_config.h"
#include "common/config/installer_analyzer_config.h"
#include "common/config/network_filter_settings.h"
#include "common/labels/label_rule_store.h"
#include "fuzz/fuzz_target.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace {

using namespace tarvelon;
namespace fnd = platform::foundation;

template <class T>
void roundTrip(std::string_view bytes, bool propertyList, const fnd::DecodingOptions* options) {
    std::optional<T> decoded;
    try {
        decoded = propertyList ? fnd::decodePropertyList<T>(bytes, options) : fnd::decodeJSON<T>(bytes, options);
    } catch (const fnd::DecodingError&) {
        return;
    }
    const T& record = *decoded;
    // What a format cannot hold (a NaN in JSON, a NUL in a property list) is refused when written,
    // never written differently.
    if constexpr (requires(const T& a) { a == a; }) {
        if (!(record == record)) return;  // a NaN inside: no equality to check
        try {
            fuzz::require(fnd::decodeJSON<T>(fnd::encodeJSON(record), options) == record);
        } catch (const fnd::EncodingError&) {
        }
        try {
            fuzz::require(fnd::decodePropertyList<T>(fnd::encodePropertyList(record), options) == record);
        } catch (const fnd::EncodingError&) {
        }
    } else {
        try {
            fnd::encodeJSON(record);
        } catch (const fnd::EncodingError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::bytesOf(data + 1, size - 1);
    const bool propertyList = (data[0] & 0x80) != 0;
    const fnd::DecodingOptions legacy{
        {std::string(common::EDRConfig::Settings::allowLegacyFormatOption), fnd::Value(true)}};
    const fnd::DecodingOptions* options = (data[0] & 0x40) != 0 ? &legacy : nullptr;
    try {
        switch (data[0] & 0x07) {
            case 0:
                roundTrip<common::EDRConfig>(bytes, propertyList, options);
                break;
            case 1:
                roundTrip<common::LabelRuleStore>(bytes, propertyList, options);
                break;
            case 2:
                roundTrip<common::InstallerAnalyzerConfig>(bytes, propertyList, options);
                break;
            case 3:
                roundTrip<common::AgentConfig>(bytes, propertyList, options);
                break;
            case 4:
                roundTrip<common::Settings::Store>(bytes, propertyList, options);
                break;
            default:
                roundTrip<common::HostIsolationCommand>(bytes, propertyList, options);
                break;
        }
    } catch (const fnd::DecodingError&) {
        // An input that decodes must decode again from what was written: only the first
        // decoding may fail, and roundTrip catches that one. Anything else is a finding.
        std::abort();
    }
    return 0;
}
