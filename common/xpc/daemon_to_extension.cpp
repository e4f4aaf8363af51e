#include "common/xpc/daemon_to_extension.h"

#include <array>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/file_stamp.h"
#include "platform/foundation/file_system.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;
using platform::xpc::XPCError;
using platform::xpc::XPCErrorKind;

namespace {

constexpr std::array<std::string_view, 9> kUpdateConfigErrorNames{
    "clientAlreadyExists", "clientNotInitialized", "internalError",     "invalidArguments", "needsFullDiskAccess",
    "needsEntitlement",    "notPrivileged",        "unableToSubscribe", "unknown"};

constexpr std::array<std::string_view, 3> kEventDumpErrorNames{"monitoringNotActive", "fileAlreadyExists",
                                                               "unableToWriteEvents"};

// A value-less error in its one-key form: exactly one known case key, holding an object.
template <class E, std::size_t N>
E decodeErrorCase(const fnd::Decoder& decoder, const std::array<std::string_view, N>& names) {
    const auto keyed = decoder.keyed();
    std::size_t found = N;
    int count = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (keyed.contains(names[i])) {
            found = i;
            ++count;
        }
    }
    if (count != 1) decoder.fail(fnd::DecodingError::Kind::typeMismatch, std::string(fnd::kInvalidNumberOfKeys));
    // The case's (empty) values must still be a keyed record.
    (void)keyed.nested(names[found]).keyed();
    return static_cast<E>(found);
}

// {"success": {}} or {"failure": {"error": <error>}}.
template <class E>
std::optional<E> decodeResult(const fnd::Decoder& decoder) {
    const auto keyed = decoder.keyed();
    const auto caseKey = keyed.oneKeyCase({"success", "failure"});
    const auto values = keyed.nested(caseKey).keyed();
    if (caseKey == "success") return std::nullopt;
    return values.template decode<E>("error");
}

template <class E>
fnd::Value encodeResult(const std::optional<E>& failure) {
    if (!failure) return fnd::oneKeyValue("success");
    fnd::KeyedEncoder values;
    values.encode("error", *failure);
    return fnd::oneKeyValue("failure", std::move(values).finish());
}

}  // namespace

std::string_view caseName(UpdateConfigError error) {
    return kUpdateConfigErrorNames.at(static_cast<std::size_t>(error));
}

std::string_view caseName(EventDumpError error) { return kEventDumpErrorNames.at(static_cast<std::size_t>(error)); }

void UpdateConfigResult::get() const {
    if (failure) throw UpdateConfigFailure(*failure, std::string(caseName(*failure)));
}

void EventDumpResult::get() const {
    if (failure) throw EventDumpFailure(*failure, std::string(caseName(*failure)));
}

namespace DaemonToExtension {

const Route<void, bool>& checkFullDiskAccess() {
    static const Route<void, bool> route("checkFullDiskAccess");
    return route;
}

const Route<void, bool>& checkTamperProtection() {
    static const Route<void, bool> route("checkTamperProtection");
    return route;
}

const Route<std::optional<EDRConfig>, UpdateConfigResult>& updateConfig() {
    static const Route<std::optional<EDRConfig>, UpdateConfigResult> route("updateConfig");
    return route;
}

const Route<fnd::URL, EventDumpResult>& dumpEvents() {
    static const Route<fnd::URL, EventDumpResult> route("dumpEvents");
    return route;
}

const Route<TamperProtectionUserStatus, void>& setTamperProtectionUserStatus() {
    static const Route<TamperProtectionUserStatus, void> route("setTamperProtectionUserStatus");
    return route;
}

const Route<void, TamperProtectionStatus>& getTamperProtectionStatus() {
    static const Route<void, TamperProtectionStatus> route("getTamperProtectionStatus");
    return route;
}

const Route<bool, void>& setExtensionUpdateInProgress() {
    static const Route<bool, void> route("setExtensionUpdateInProgress");
    return route;
}

const Route<void, void>& hostIsolationCommandChanged() {
    static const Route<void, void> route("hostIsolationCommandChanged");
    return route;
}

const Route<RetrieveEventPayloadsRequest, std::vector<EventPayload>>& retrieveEventPayloads() {
    static const Route<RetrieveEventPayloadsRequest, std::vector<EventPayload>> route("retrieveEventPayloads");
    return route;
}

const Route<SyncResult, void>& recordSyncResult() {
    static const Route<SyncResult, void> route("recordSyncResult");
    return route;
}

std::optional<std::string> machServiceName(const fnd::Bundle& extensionBundle) {
    const fnd::Value* extension = extensionBundle.objectForInfoDictionaryKey("NetworkExtension");
    if (extension == nullptr || !extension->isObject()) return std::nullopt;
    const fnd::Value* name = extension->find("NEMachServiceName");
    if (name == nullptr || name->kind() != fnd::Value::Kind::string) return std::nullopt;
    return name->asString();
}

namespace {

// The extension bundle as last read, kept while its folder and its Info.plist are unchanged: the
// status calls ask for it every time.
struct ReadExtensionBundle {
    std::string folder;
    fnd::FileStamp folderStamp;
    std::optional<fnd::Bundle> bundle;
    fnd::FileStamp infoStamp;
};

// The first bundle in the folder, by name.
std::optional<std::string> firstBundlePath(const std::string& folder) {
    std::vector<std::string> names;
    try {
        names = fnd::listDirectory(folder);  // in name order, so "first" is the same on every call
    } catch (const fnd::FileError&) {
        return std::nullopt;
    }
    for (const auto& name : names) {
        if (!name.empty() && name.front() != '.') return folder + "/" + name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fnd::Bundle> extensionBundle(const fnd::Bundle& application) {
    static std::mutex mutex;  // guards last
    static std::optional<ReadExtensionBundle> last;
    const std::string folder = application.contentsPath("Library/SystemExtensions");
    // Taken before the reads, so that a change made while they run is read again next time.
    const fnd::FileStamp folderStamp = fnd::FileStamp::of(folder);
    {
        std::lock_guard lock(mutex);
        if (last && last->folder == folder && last->folderStamp == folderStamp &&
            (!last->bundle || fnd::FileStamp::of(last->bundle->contentsPath("Info.plist")) == last->infoStamp)) {
            return last->bundle;
        }
    }
    if (!folderStamp.exists) return std::nullopt;
    ReadExtensionBundle read{folder, folderStamp, std::nullopt, {}};
    if (const auto first = firstBundlePath(folder)) {
        read.infoStamp = fnd::FileStamp::of(*first + "/Contents/Info.plist");
        read.bundle = fnd::Bundle(*first);
    }
    std::lock_guard lock(mutex);
    last = read;
    return read.bundle;
}

std::unique_ptr<platform::xpc::Server> makeServer(const fnd::Bundle& ownBundle,
                                                  const platform::security::CodeIdentityProvider& identities) {
    const auto name = machServiceName(ownBundle);
    if (!name) {
        throw std::runtime_error("The Info.plist of " + ownBundle.bundlePath() +
                                 " names no NetworkExtension NEMachServiceName");
    }
    // Only the daemon, which runs as root, talks to the extension: check the user beside the code.
    return platform::xpc::Server::forMachService(
        *name, platform::xpc::rootUserRequirement(platform::xpc::sameTeamRequirement(identities)), 0600);
}

}  // namespace DaemonToExtension

ExtensionConnection ExtensionConnection::forApplication(const fnd::Bundle& application,
                                                        const platform::security::CodeIdentityProvider& identities) {
    const auto extension = DaemonToExtension::extensionBundle(application);
    if (!extension) {
        throw XPCError(XPCErrorKind::connectionInvalid,
                       "no system extension in " + application.contentsPath("Library/SystemExtensions"));
    }
    const auto name = DaemonToExtension::machServiceName(*extension);
    if (!name) {
        throw XPCError(XPCErrorKind::connectionInvalid,
                       "the Info.plist of " + extension->bundlePath() + " names no NetworkExtension NEMachServiceName");
    }
    return ExtensionConnection(platform::xpc::Client::forMachService(
        *name, platform::xpc::rootUserRequirement(platform::xpc::sameTeamRequirement(identities))));
}

bool ExtensionConnection::checkFullDiskAccess() const { return client_.send(DaemonToExtension::checkFullDiskAccess()); }

bool ExtensionConnection::checkTamperProtection() const {
    return client_.send(DaemonToExtension::checkTamperProtection());
}

void ExtensionConnection::updateConfig(const std::optional<EDRConfig>& config) const {
    client_.send(DaemonToExtension::updateConfig(), config).get();
}

void ExtensionConnection::dumpEvents(const fnd::URL& to) const {
    client_.send(DaemonToExtension::dumpEvents(), to).get();
}

void ExtensionConnection::setTamperProtectionUserStatus(TamperProtectionUserStatus status) const {
    client_.send(DaemonToExtension::setTamperProtectionUserStatus(), status);
}

TamperProtectionStatus ExtensionConnection::getTamperProtectionStatus() const {
    return client_.send(DaemonToExtension::getTamperProtectionStatus());
}

void ExtensionConnection::setExtensionUpdateInProgress(bool inProgress) const {
    client_.send(DaemonToExtension::setExtensionUpdateInProgress(), inProgress);
}

void ExtensionConnection::hostIsolationCommandChanged() const {
    client_.send(DaemonToExtension::hostIsolationCommandChanged());
}

std::vector<EventPayload> ExtensionConnection::retrieveEventPayloads(
    const RetrieveEventPayloadsRequest& request) const {
    return client_.send(DaemonToExtension::retrieveEventPayloads(), request);
}

void ExtensionConnection::recordSyncResult(const SyncResult& result) const {
    client_.send(DaemonToExtension::recordSyncResult(), result);
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

common::UpdateConfigError Codable<common::UpdateConfigError>::decode(const Decoder& decoder) {
    return common::decodeErrorCase<common::UpdateConfigError>(decoder, common::kUpdateConfigErrorNames);
}

Value Codable<common::UpdateConfigError>::encode(common::UpdateConfigError error) {
    return oneKeyValue(std::string(common::caseName(error)));
}

common::EventDumpError Codable<common::EventDumpError>::decode(const Decoder& decoder) {
    return common::decodeErrorCase<common::EventDumpError>(decoder, common::kEventDumpErrorNames);
}

Value Codable<common::EventDumpError>::encode(common::EventDumpError error) {
    return oneKeyValue(std::string(common::caseName(error)));
}

common::UpdateConfigResult Codable<common::UpdateConfigResult>::decode(const Decoder& decoder) {
    return common::UpdateConfigResult{common::decodeResult<common::UpdateConfigError>(decoder)};
}

Value Codable<common::UpdateConfigResult>::encode(const common::UpdateConfigResult& result) {
    return common::encodeResult(result.failure);
}

common::EventDumpResult Codable<common::EventDumpResult>::decode(const Decoder& decoder) {
    return common::EventDumpResult{common::decodeResult<common::EventDumpError>(decoder)};
}

Value Codable<common::EventDumpResult>::encode(const common::EventDumpResult& result) {
    return common::encodeResult(result.failure);
}

}  // namespace tarvelon::platform::foundation
