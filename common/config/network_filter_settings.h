#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/config/rule.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

// Whether the content filter has been preauthorised; written as the case name.
enum class FilterPreauthorizationStatus { notRequested, approved, failed };
std::string_view rawValue(FilterPreauthorizationStatus status);

// Contain the host with these rules, or release it. Written as {"isolate":{"rules":[...]}} or
// {"release":{}}.
class HostIsolationCommand {
public:
    struct Isolate {
        std::vector<Rule> rules;
        friend bool operator==(const Isolate&, const Isolate&) = default;
    };
    struct Release {
        friend bool operator==(const Release&, const Release&) = default;
    };

    static HostIsolationCommand isolate(std::vector<Rule> rules) {
        return HostIsolationCommand(Isolate{std::move(rules)});
    }
    static HostIsolationCommand release() { return HostIsolationCommand(Release{}); }

    bool isIsolate() const { return std::holds_alternative<Isolate>(value_); }
    // The rules of an isolate command; null for release.
    const std::vector<Rule>* rules() const {
        const auto* isolate = std::get_if<Isolate>(&value_);
        return isolate ? &isolate->rules : nullptr;
    }
    // "release" or "isolate(rules: <count>)".
    std::string description() const;

    friend bool operator==(const HostIsolationCommand&, const HostIsolationCommand&) = default;

private:
    explicit HostIsolationCommand(std::variant<Isolate, Release> value) : value_(std::move(value)) {}
    std::variant<Isolate, Release> value_;
};

// The network-filter settings that the daemon and the extension's content filter share through
// daemonconfig.json in the agent folder. One instance per process (`shared`); its operations run
// one at a time. The daemon writes the file; the extension only reads it, and creates it when it
// is missing.
class Settings {
public:
    struct Store {
        FilterPreauthorizationStatus filterPreauthorizationStatus = FilterPreauthorizationStatus::notRequested;
        HostIsolationCommand hostIsolationCommand = HostIsolationCommand::release();

        static constexpr auto codingFields() {
            using platform::foundation::field;
            return std::tuple{field("filterPreauthorizationStatus", &Store::filterPreauthorizationStatus),
                              field("hostIsolationCommand", &Store::hostIsolationCommand)};
        }

        // Writes the store to the file, replacing it as a whole so that a reader never sees part of
        // it. Creates no folder; a failure is logged and not reported.
        void save(const platform::foundation::URL& url) const;
        std::string description() const;

        friend bool operator==(const Store&, const Store&) = default;
    };

    // The process's instance over the agent folder's daemonconfig.json, created and loaded
    // (loadOrCreate without a status) on first use; concurrent first callers wait for it.
    static Settings& shared();
    static platform::foundation::URL defaultURL();

    // An instance over another file, holding the initial store {notRequested, release}; nothing is
    // read until loadOrCreate.
    explicit Settings(platform::foundation::URL url);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    const platform::foundation::URL& url() const { return url_; }

    // Loads the file into the store when it exists (a failure is logged and keeps the store and the
    // file as they are); otherwise applies `status`, if given, and creates the file from the store.
    void loadOrCreate(std::optional<FilterPreauthorizationStatus> status = std::nullopt);

    // Runs `operation(store, url)` as one operation of the component, e.g. change a field and save:
    //     settings.perform([&](Settings::Store& s, const URL& url) { s.hostIsolationCommand = c; s.save(url); });
    // The small local file is written inside the operation, so that saves land in the order of the
    // changes.
    template <class Operation>
    auto perform(Operation&& operation) -> std::invoke_result_t<Operation, Store&, const platform::foundation::URL&> {
        std::lock_guard lock(mutex_);
        return std::forward<Operation>(operation)(store_, url_);
    }

    // A copy of the current values.
    Store store() const;

private:
    struct LoadAtCreation {};
    Settings(platform::foundation::URL url, LoadAtCreation);

    const platform::foundation::URL url_;
    // Guards store_ and daemonconfig.json: held across a load or save, so that saves never land out
    // of order.
    mutable std::mutex mutex_;
    Store store_;
};

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {
template <>
struct Codable<common::FilterPreauthorizationStatus> {
    static common::FilterPreauthorizationStatus decode(const Decoder& decoder);
    static Value encode(common::FilterPreauthorizationStatus status) { return Value(common::rawValue(status)); }
};
template <>
struct Codable<common::HostIsolationCommand> {
    static common::HostIsolationCommand decode(const Decoder& decoder);
    static Value encode(const common::HostIsolationCommand& command);
};
}  // namespace tarvelon::platform::foundation
