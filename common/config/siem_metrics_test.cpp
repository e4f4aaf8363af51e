#include "common/config/siem_metrics.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Kind = fnd::DecodingError::Kind;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(SIEMMetrics, CodesSevenSnakeCaseCountersInOrder) {
    const SIEMMetrics zero;
    EXPECT_EQ(fnd::encodeJSON(zero),
              R"({"events_processed":0,"events_bytes_processed":0,"events_bytes":0,"events_recorded":0,)"
              R"("events_dropped":0,"events_filtered":0,"events_files_deleted":0})");
    EXPECT_EQ(fnd::decodeJSON<SIEMMetrics>(fnd::encodeJSON(zero)), zero);

    const SIEMMetrics counters{1, 2, 3, 4, 5, 6, kMax};
    EXPECT_EQ(fnd::decodeJSON<SIEMMetrics>(fnd::encodeJSON(counters)), counters);
    EXPECT_EQ(fnd::decodePropertyList<SIEMMetrics>(fnd::encodePropertyList(counters)), counters);
    EXPECT_EQ(fnd::decodeJSON<SIEMMetrics>(
                  R"({"events_processed":-1,"events_bytes_processed":2,"events_bytes":3,"events_recorded":4,)"
                  R"("events_dropped":5,"events_filtered":6,"events_files_deleted":7,"extra":"ignored"})"),
              (SIEMMetrics{-1, 2, 3, 4, 5, 6, 7}));
}

TEST(SIEMMetrics, EveryCounterIsRequiredAndAnInteger) {
    const fnd::Value full = fnd::encodeValue(SIEMMetrics{});
    for (const auto& [key, value] : full.asObject()) {
        fnd::Value missing = fnd::Value::object();
        fnd::Value mistyped = fnd::Value::object();
        fnd::Value wrongCase = fnd::Value::object();
        for (const auto& [k, v] : full.asObject()) {
            if (k != key) missing.set(k, v);
            mistyped.set(k, k == key ? fnd::Value("0") : v);
            wrongCase.set(k == key ? "EVENTS" + k.substr(6) : k, v);
        }
        const std::pair<const fnd::Value*, Kind> cases[] = {
            {&missing, Kind::keyNotFound}, {&mistyped, Kind::typeMismatch}, {&wrongCase, Kind::keyNotFound}};
        for (const auto& [document, kind] : cases) {
            try {
                fnd::decodeValue<SIEMMetrics>(*document);
                ADD_FAILURE() << key;
            } catch (const fnd::DecodingError& e) {
                EXPECT_EQ(e.kind(), kind) << key;
                EXPECT_EQ(e.codingPath().empty() ? std::string() : e.codingPath().back(),
                          kind == Kind::typeMismatch ? key : std::string())
                    << key;
            }
        }
    }
}

TEST(SIEMMetrics, SumIsFieldWiseAndSaturates) {
    SIEMMetrics total{1, 2, 3, 4, 5, 6, 7};
    total += SIEMMetrics{10, 20, 30, 40, 50, 60, 70};
    EXPECT_EQ(total, (SIEMMetrics{11, 22, 33, 44, 55, 66, 77}));

    const SIEMMetrics nearLimits{kMax - 1, kMin + 1, kMax, kMin, 0, kMax, -1};
    const SIEMMetrics added{5, -5, 1, -1, kMax, kMin, kMin};
    EXPECT_EQ(nearLimits + added, (SIEMMetrics{kMax, kMin, kMax, kMin, kMax, -1, kMin}));
}

}  // namespace
}  // namespace tarvelon::common
