#pragma once

// Human-readable debug information with a severity, and the process's collector of it. Nothing in
// the system feeds the collector yet: it stays an empty holder that readers of unusable files reach.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/foundation/date.h"

namespace tarvelon::app {

struct DebugInfoLevel {
    enum class Case { info, warning, error };

    Case kind = Case::info;
    // Only `error` carries a text, and may carry none.
    std::optional<std::string> errorText;

    static DebugInfoLevel info() { return {Case::info, std::nullopt}; }
    static DebugInfoLevel warning() { return {Case::warning, std::nullopt}; }
    static DebugInfoLevel error(std::optional<std::string> text = std::nullopt) {
        return {Case::error, std::move(text)};
    }

    friend bool operator==(const DebugInfoLevel&, const DebugInfoLevel&) = default;
};

// One record: the information itself, when it was made, and its severity.
template <class T>
struct GenericDebugInfo {
    T obj;
    platform::foundation::Date date;
    DebugInfoLevel level;

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("obj", &GenericDebugInfo::obj), field("date", &GenericDebugInfo::date),
                          field("level", &GenericDebugInfo::level)};
    }
    friend bool operator==(const GenericDebugInfo&, const GenericDebugInfo&) = default;
};

// The process's collector of text records, made on first use (also when first reached from several
// threads at once) and kept to the end of the process.
class DebugInfoProvider {
public:
    static constexpr std::size_t maxItems = 1000;

    static DebugInfoProvider& shared();

    // Always empty: nothing adds records.
    const std::vector<GenericDebugInfo<std::string>>& items() const { return items_; }

    DebugInfoProvider(const DebugInfoProvider&) = delete;
    DebugInfoProvider& operator=(const DebugInfoProvider&) = delete;

private:
    DebugInfoProvider() = default;

    const std::vector<GenericDebugInfo<std::string>> items_{};
};

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

// {"info": {}}, {"warning": {}}, {"error": {"_0": "text"}}, {"error": {}} for an error without text.
template <>
struct Codable<app::DebugInfoLevel> {
    static app::DebugInfoLevel decode(const Decoder& decoder);
    static Value encode(const app::DebugInfoLevel& level);
};

}  // namespace tarvelon::platform::foundation
