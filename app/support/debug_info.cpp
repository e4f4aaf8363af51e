#include "app/support/debug_info.h"

namespace tarvelon::app {

DebugInfoProvider& DebugInfoProvider::shared() {
    static DebugInfoProvider provider;
    return provider;
}

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

app::DebugInfoLevel Codable<app::DebugInfoLevel>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    const std::string_view key = keyed.oneKeyCase({"info", "warning", "error"});
    const KeyedDecoder payload = keyed.nested(key).keyed();
    if (key == "info") return app::DebugInfoLevel::info();
    if (key == "warning") return app::DebugInfoLevel::warning();
    return app::DebugInfoLevel::error(payload.decodeIfPresent<std::string>("_0"));
}

Value Codable<app::DebugInfoLevel>::encode(const app::DebugInfoLevel& level) {
    switch (level.kind) {
        case app::DebugInfoLevel::Case::info:
            return oneKeyValue("info");
        case app::DebugInfoLevel::Case::warning:
            return oneKeyValue("warning");
        case app::DebugInfoLevel::Case::error:
            break;
    }
    KeyedEncoder payload;
    payload.encodeIfPresent("_0", level.errorText);
    return oneKeyValue("error", std::move(payload).finish());
}

}  // namespace tarvelon::platform::foundation
