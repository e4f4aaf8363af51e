#pragma once

// What the setup wizard and the `status` command exchange with the daemon over its Mach service
// "com.tarvelon.DaemonXPCService": the six routes with their messages and replies, defined once for
// the daemon's server and its clients, and the two files in which the daemon records what the
// wizard reports about its own use.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "app/wizard/setup_state.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"
#include "platform/foundation/value.h"
#include "platform/xpc/route.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"

namespace tarvelon::app {

// The wizard's report of its own use; both byte strings are opaque to the daemon.
struct WizardUsageData {
    platform::foundation::Value::Data usage;    // one record, appended to "wizard-usage.log"
    platform::foundation::Value::Data summary;  // the whole of "wizard-status.json"

    static constexpr std::string_view xpcTypeName = "WizardUsageData";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("usage", &WizardUsageData::usage), field("summary", &WizardUsageData::summary)};
    }
    friend bool operator==(const WizardUsageData&, const WizardUsageData&) = default;
};

// The outcome of installing a bundle's system extension. Coded with its status's raw value.
struct ExtensionInstallResult {
    enum class InstallStatus : std::int64_t {
        unspecified = 0,
        notInstalled = 1,
        awaitingUserApproval = 2,
        installed = 3,
        error = 4,
        unsupported = 100,
    };
    // The status with this raw value; none for any number but the six.
    static std::optional<InstallStatus> statusFromRawValue(std::int64_t rawValue);

    ExtensionInstallResult() = default;
    ExtensionInstallResult(std::string bundleID, InstallStatus status, std::optional<std::string> error = std::nullopt)
        : bundleID(std::move(bundleID)), status(status), error(std::move(error)) {}
    // From the daemon's InstallSysext reply: its bundle_id, its error text unless missing or empty,
    // and its status, anything but NOT_INSTALLED, AWAITING_USER_APPROVAL and INSTALLED being `error`.
    explicit ExtensionInstallResult(const agent::darwin::v1::InstallSysextResponse& response);

    std::string bundleID;
    InstallStatus status = InstallStatus::unspecified;
    std::optional<std::string> error;

    static constexpr std::string_view xpcTypeName = "ExtensionInstallResult";
    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("bundleID", &ExtensionInstallResult::bundleID),
                          field("status", &ExtensionInstallResult::status),
                          field("error", &ExtensionInstallResult::error)};
    }
    friend bool operator==(const ExtensionInstallResult&, const ExtensionInstallResult&) = default;
};

// The outcome of asking for a bundle's content-filter approval. Ordered by case in declaration
// order, then (for `denied` and `error`) by text.
class FilterApprovalStatus {
public:
    enum class Case { unknown, unsupported, approved, denied, error };

    static FilterApprovalStatus unknown() { return FilterApprovalStatus(Case::unknown, {}); }
    static FilterApprovalStatus unsupported() { return FilterApprovalStatus(Case::unsupported, {}); }
    static FilterApprovalStatus approved() { return FilterApprovalStatus(Case::approved, {}); }
    static FilterApprovalStatus denied(std::string text) { return FilterApprovalStatus(Case::denied, std::move(text)); }
    static FilterApprovalStatus error(std::string text) { return FilterApprovalStatus(Case::error, std::move(text)); }

    Case kind() const { return case_; }
    // The text of `denied` and `error`; empty for the other cases.
    const std::string& text() const { return text_; }

    static constexpr std::string_view xpcTypeName = "FilterApprovalStatus";
    friend bool operator==(const FilterApprovalStatus&, const FilterApprovalStatus&) = default;
    friend std::strong_ordering operator<=>(const FilterApprovalStatus& a, const FilterApprovalStatus& b);

private:
    FilterApprovalStatus(Case c, std::string text) : case_(c), text_(std::move(text)) {}
    Case case_;
    std::string text_;
};
std::string_view caseName(FilterApprovalStatus::Case c);
// "approved", "denied(\"text\")", and {bundleID, status, error}: for logs and test output.
std::string describe(const FilterApprovalStatus& status);
std::string describe(const ExtensionInstallResult& result);
void PrintTo(const FilterApprovalStatus& status, std::ostream* out);
void PrintTo(const ExtensionInstallResult& result, std::ostream* out);

// The routes of the daemon's wizard service, served by PermissionsXPCServer.
namespace WizardToDaemon {

inline constexpr const char* kMachServiceName = "com.tarvelon.DaemonXPCService";

using platform::xpc::Route;

// Message: the bundle identifier to install.
const Route<std::string, ExtensionInstallResult>& installExtension();
// Message: the bundle identifier whose content filter is to be approved.
const Route<std::string, FilterApprovalStatus>& requestContentFilterApproval();
// Fails (the route's failure) when the usage files cannot be written.
const Route<WizardUsageData, void>& wizardUsage();
const Route<void, bool>& isAgentFullDiskAccessEnabled();
const Route<void, SetupState::Agent>& currentAgentState();
const Route<void, SetupState::Environment>& environmentState();

}  // namespace WizardToDaemon

// "Wizard" in the support directory, created with its missing parents when nothing is there (an
// existing file of that name counts as present). Throws FileError.
platform::foundation::URL wizardDirectory();

// Appends one usage record to "wizard-usage.log" in the wizard folder: a new log holds the first
// record alone, every later record follows one line feed. Only a regular file is appended to, and
// no symbolic link is followed. Throws FileError.
void appendUsage(const platform::foundation::Value::Data& usage);

// The work of route "wizardUsage": appends the usage record, then replaces "wizard-status.json" with
// the summary (a new file renamed over the old one, so a failure leaves the previous summary).
// Throws the FileError of the first step that fails.
void writeUsage(const WizardUsageData& data);

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

template <>
struct Codable<app::ExtensionInstallResult::InstallStatus> {
    static app::ExtensionInstallResult::InstallStatus decode(const Decoder& decoder);
    static Value encode(app::ExtensionInstallResult::InstallStatus status) {
        return Value(static_cast<std::int64_t>(status));
    }
};

template <>
struct Codable<app::FilterApprovalStatus> {
    static app::FilterApprovalStatus decode(const Decoder& decoder);
    static Value encode(const app::FilterApprovalStatus& status);
};

}  // namespace tarvelon::platform::foundation
