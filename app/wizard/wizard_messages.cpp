#include "app/wizard/wizard_messages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "common/locations/shared_locations.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"

namespace tarvelon::app {

namespace fnd = platform::foundation;
namespace v1 = agent::darwin::v1;
using InstallStatus = ExtensionInstallResult::InstallStatus;

std::optional<InstallStatus> ExtensionInstallResult::statusFromRawValue(std::int64_t rawValue) {
    switch (rawValue) {
        case 0:
            return InstallStatus::unspecified;
        case 1:
            return InstallStatus::notInstalled;
        case 2:
            return InstallStatus::awaitingUserApproval;
        case 3:
            return InstallStatus::installed;
        case 4:
            return InstallStatus::error;
        case 100:
            return InstallStatus::unsupported;
        default:
            return std::nullopt;
    }
}

ExtensionInstallResult::ExtensionInstallResult(const v1::InstallSysextResponse& response)
    : bundleID(response.bundle_id()), status(InstallStatus::error) {
    switch (response.status()) {
        case v1::SYSEXT_STATUS_NOT_INSTALLED:
            status = InstallStatus::notInstalled;
            break;
        case v1::SYSEXT_STATUS_AWAITING_USER_APPROVAL:
            status = InstallStatus::awaitingUserApproval;
            break;
        case v1::SYSEXT_STATUS_INSTALLED:
            status = InstallStatus::installed;
            break;
        default:  // unspecified, error and numbers outside the enumeration
            break;
    }
    if (response.has_error() && !response.error().empty()) error = response.error();
}

std::strong_ordering operator<=>(const FilterApprovalStatus& a, const FilterApprovalStatus& b) {
    if (const auto order = a.case_ <=> b.case_; order != 0) return order;
    // Texts compare byte by byte, which for UTF-8 is the order of their code points.
    return a.text_ <=> b.text_;
}

std::string_view caseName(FilterApprovalStatus::Case c) {
    switch (c) {
        case FilterApprovalStatus::Case::unknown:
            return "unknown";
        case FilterApprovalStatus::Case::unsupported:
            return "unsupported";
        case FilterApprovalStatus::Case::approved:
            return "approved";
        case FilterApprovalStatus::Case::denied:
            return "denied";
        case FilterApprovalStatus::Case::error:
            return "error";
    }
    return "unknown";
}

std::string describe(const FilterApprovalStatus& status) {
    const auto c = status.kind();
    std::string text(caseName(c));
    if (c == FilterApprovalStatus::Case::denied || c == FilterApprovalStatus::Case::error) {
        text += "(\"" + status.text() + "\")";
    }
    return text;
}

std::string describe(const ExtensionInstallResult& result) {
    return "{\"" + result.bundleID + "\", " + std::to_string(static_cast<std::int64_t>(result.status)) + ", " +
           (result.error ? "\"" + *result.error + "\"" : std::string("none")) + "}";
}

void PrintTo(const FilterApprovalStatus& status, std::ostream* out) { *out << describe(status); }
void PrintTo(const ExtensionInstallResult& result, std::ostream* out) { *out << describe(result); }

namespace WizardToDaemon {

const Route<std::string, ExtensionInstallResult>& installExtension() {
    static const Route<std::string, ExtensionInstallResult> route("installExtension");
    return route;
}
const Route<std::string, FilterApprovalStatus>& requestContentFilterApproval() {
    static const Route<std::string, FilterApprovalStatus> route("requestContentFilterApproval");
    return route;
}
const Route<WizardUsageData, void>& wizardUsage() {
    static const Route<WizardUsageData, void> route("wizardUsage");
    return route;
}
const Route<void, bool>& isAgentFullDiskAccessEnabled() {
    static const Route<void, bool> route("isAgentFullDiskAccessEnabled");
    return route;
}
const Route<void, SetupState::Agent>& currentAgentState() {
    static const Route<void, SetupState::Agent> route("currentAgentState");
    return route;
}
const Route<void, SetupState::Environment>& environmentState() {
    static const Route<void, SetupState::Environment> route("environmentState");
    return route;
}

}  // namespace WizardToDaemon

fnd::URL wizardDirectory() {
    const fnd::URL folder = common::supportDirectory().appendingPathComponent("Wizard", true);
    const std::string path = folder.path();
    if (!fnd::fileExists(path)) fnd::createDirectories(path);
    return folder;
}

namespace {

std::string_view bytesOf(const fnd::Value::Data& data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    const auto outcome = fnd::writeFully(fd, bytes);
    if (outcome.error != 0) throw fnd::FileError(outcome.error, "write", path);
}

}  // namespace

void appendUsage(const fnd::Value::Data& usage) {
    const std::string path = wizardDirectory().appendingPathComponent("wizard-usage.log").path();
    // The daemon runs as root in a folder its peer may reach: never through a link, never into a
    // FIFO or device. A new log is created exclusively, so two first records never truncate each
    // other.
    fnd::FileDescriptor created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (created.valid()) {
        writeAll(created.get(), bytesOf(usage), path);
        if (::close(created.release()) != 0) throw fnd::FileError(errno, "close", path);
        return;
    }
    if (errno != EEXIST) throw fnd::FileError(errno, "create", path);

    fnd::FileDescriptor log(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!log.valid()) throw fnd::FileError(errno, "open", path);
    struct stat attributes {};
    if (::fstat(log.get(), &attributes) != 0) throw fnd::FileError(errno, "read the attributes of", path);
    if (!S_ISREG(attributes.st_mode)) throw fnd::FileError(EINVAL, "append to", path);
    // The separator and the record in one write: a failure cannot leave a lone line feed behind.
    std::string record = "\n";
    record.append(bytesOf(usage));
    writeAll(log.get(), record, path);
    if (::close(log.release()) != 0) throw fnd::FileError(errno, "close", path);
}

void writeUsage(const WizardUsageData& data) {
    appendUsage(data.usage);
    const std::string path = wizardDirectory().appendingPathComponent("wizard-status.json").path();
    // Replaced whole through a new file renamed over the old one: a failure leaves the previous
    // summary, and a link at the path is replaced rather than followed.
    fnd::writeFileAtomically(path, bytesOf(data.summary));
}

}  // namespace tarvelon::app

namespace tarvelon::platform::foundation {

app::ExtensionInstallResult::InstallStatus Codable<app::ExtensionInstallResult::InstallStatus>::decode(
    const Decoder& decoder) {
    const auto raw = decoder.decode<std::int64_t>();
    const auto status = app::ExtensionInstallResult::statusFromRawValue(raw);
    if (!status) {
        decoder.fail(DecodingError::Kind::dataCorrupted,
                     "Cannot initialize InstallStatus from invalid Int value " + std::to_string(raw));
    }
    return *status;
}

app::FilterApprovalStatus Codable<app::FilterApprovalStatus>::decode(const Decoder& decoder) {
    using S = app::FilterApprovalStatus;
    const KeyedDecoder keyed = decoder.keyed();
    const auto found = keyed.oneKeyCase({"unknown", "unsupported", "approved", "denied", "error"});
    const KeyedDecoder payload = keyed.nested(found).keyed();
    if (found == "unknown") return S::unknown();
    if (found == "unsupported") return S::unsupported();
    if (found == "approved") return S::approved();
    if (found == "denied") return S::denied(payload.decode<std::string>("_0"));
    return S::error(payload.decode<std::string>("_0"));
}

Value Codable<app::FilterApprovalStatus>::encode(const app::FilterApprovalStatus& status) {
    using C = app::FilterApprovalStatus::Case;
    const std::string name(app::caseName(status.kind()));
    if (status.kind() != C::denied && status.kind() != C::error) return oneKeyValue(name);
    Value payload = Value::object();
    payload.set("_0", Value(status.text()));
    return oneKeyValue(name, std::move(payload));
}

}  // namespace tarvelon::platform::foundation
