#include "app/support/debug_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;

TEST(DebugInfoLevelTest, RoundTripsInTheOneKeyForm) {
    const std::vector<std::pair<DebugInfoLevel, std::string>> cases = {
        {DebugInfoLevel::info(), R"({"info":{}})"},
        {DebugInfoLevel::warning(), R"({"warning":{}})"},
        {DebugInfoLevel::error(), R"({"error":{}})"},
        {DebugInfoLevel::error("disk full"), R"({"error":{"_0":"disk full"}})"},
    };
    for (const auto& [level, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(fnd::encodeJSON(level), json);
        EXPECT_EQ(fnd::decodeJSON<DebugInfoLevel>(json), level);
    }
}

TEST(DebugInfoLevelTest, RefusesAnythingButExactlyOneCaseKey) {
    for (const char* json : {R"({"info":{},"warning":{}})", R"({"unknown":{}})"}) {
        SCOPED_TRACE(json);
        try {
            fnd::decodeJSON<DebugInfoLevel>(json);
            ADD_FAILURE() << "decoded";
        } catch (const fnd::DecodingError& error) {
            EXPECT_EQ(error.kind(), fnd::DecodingError::Kind::typeMismatch);
            EXPECT_EQ(error.debugDescription(), fnd::kInvalidNumberOfKeys);
        }
    }
    EXPECT_THROW(fnd::decodeJSON<DebugInfoLevel>(R"({"error":"text"})"), fnd::DecodingError);
}

TEST(GenericDebugInfoTest, RoundTripsAWholeRecord) {
    const GenericDebugInfo<std::string> record{"could not read overrides", fnd::Date{800000000.25},
                                               DebugInfoLevel::error("not a dictionary")};
    const std::string json = fnd::encodeJSON(record);
    EXPECT_EQ(json,
              R"({"obj":"could not read overrides","date":800000000.25,"level":{"error":{"_0":"not a dictionary"}}})");
    EXPECT_EQ(fnd::decodeJSON<GenericDebugInfo<std::string>>(json), record);
    EXPECT_EQ(fnd::decodePropertyList<GenericDebugInfo<std::string>>(fnd::encodePropertyList(record)), record);
    EXPECT_THROW(fnd::decodeJSON<GenericDebugInfo<std::string>>(R"({"obj":"x","date":1})"), fnd::DecodingError);
}

TEST(DebugInfoProviderTest, SharedIsOneEmptyProvider) {
    DebugInfoProvider& provider = DebugInfoProvider::shared();
    EXPECT_EQ(&provider, &DebugInfoProvider::shared());
    EXPECT_EQ(DebugInfoProvider::maxItems, 1000u);
    EXPECT_TRUE(provider.items().empty());
}

}  // namespace
}  // namespace tarvelon::app
