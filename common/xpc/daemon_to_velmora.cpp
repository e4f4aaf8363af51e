#include "common/xpc/daemon_to_velmora.h"

#include <cstdlib>

#include "platform/oslog/logger.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;

namespace {

std::string_view prefix(VelmoraError::Operation operation) {
    switch (operation) {
        case VelmoraError::Operation::sync:
            return "Portal sync";
        case VelmoraError::Operation::uploadToS3:
            return "Event upload";
        case VelmoraError::Operation::downloadLabelRules:
            return "Downloading label rules";
    }
    return "";
}

}  // namespace

VelmoraError::VelmoraError(Operation operation, std::string wrappedErrorDescription)
    : operation_(operation),
      wrappedErrorDescription_(std::move(wrappedErrorDescription)),
      description_(std::string(prefix(operation_)) + " failed: " + wrappedErrorDescription_) {}

std::string_view text(VelmoraError::Operation operation) {
    switch (operation) {
        case VelmoraError::Operation::sync:
            return "sync";
        case VelmoraError::Operation::uploadToS3:
            return "uploadToS3";
        case VelmoraError::Operation::downloadLabelRules:
            return "downloadLabelRules";
    }
    return "";
}

namespace DaemonToVelmora {

const Route<EDR::UploadEventsRequest, EDR::UploadEventsResult>& edrUploadEventsToServer() {
    static const Route<EDR::UploadEventsRequest, EDR::UploadEventsResult> route("edr_uploadEventsToServer");
    return route;
}

const Route<EDR::FetchConfigRequest, EDR::UploadEventsResult>& edrFetchConfig() {
    static const Route<EDR::FetchConfigRequest, EDR::UploadEventsResult> route("edr_fetchConfig");
    return route;
}

const Route<SIEM::UploadEventsRequest, SIEM::UploadEventsResult>& siemUploadEventsToServer() {
    static const Route<SIEM::UploadEventsRequest, SIEM::UploadEventsResult> route("siem_uploadEventsToServer");
    return route;
}

platform::xpc::Client makeVelmoraClient(const fnd::Bundle& application) {
    std::string available;
    for (const auto& bundle : platform::xpc::xpcServiceBundles(application)) {
        const auto identifier = bundle.bundleIdentifier();
        if (identifier == velmoraBundleIdentifier) return platform::xpc::Client::forXPCService(bundle);
        available += "\n" + identifier.value_or("(no bundle identifier: " + bundle.bundlePath() + ")");
    }
    throw VelmoraServiceMissing("XPC service " + std::string(velmoraBundleIdentifier) + " not found in " +
                                application.contentsPath("XPCServices") + ". XPC services in the bundle:" + available);
}

}  // namespace DaemonToVelmora

platform::xpc::Client velmoraService(const fnd::Bundle& application) {
    try {
        return DaemonToVelmora::makeVelmoraClient(application);
    } catch (const DaemonToVelmora::VelmoraServiceMissing& error) {
        platform::oslog::Logger("xpc").fault("%{public}s", error.what());
        platform::oslog::flush();
        std::abort();
    }
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

using common::VelmoraError;
namespace EDR = common::DaemonToVelmora::EDR;
namespace SIEM = common::DaemonToVelmora::SIEM;

VelmoraError Codable<VelmoraError>::decode(const Decoder& decoder) {
    const auto keyed = decoder.keyed();
    const auto operation = decodeRawValue(keyed.nested("operation"), "Operation",
                                          {VelmoraError::Operation::sync, VelmoraError::Operation::uploadToS3,
                                           VelmoraError::Operation::downloadLabelRules},
                                          [](VelmoraError::Operation candidate) { return common::text(candidate); });
    return VelmoraError(operation, keyed.decode<std::string>("wrappedErrorDescription"));
}

Value Codable<VelmoraError>::encode(const VelmoraError& error) {
    KeyedEncoder encoder;
    encoder.encode("operation", std::string(common::text(error.operation())));
    encoder.encode("wrappedErrorDescription", error.wrappedErrorDescription());
    return std::move(encoder).finish();
}

namespace {

Value syncFailedValue(const VelmoraError& error) {
    KeyedEncoder values;
    values.encode("error", error);
    return oneKeyValue("syncFailed", std::move(values).finish());
}

}  // namespace

EDR::UploadEventsResult Codable<EDR::UploadEventsResult>::decode(const Decoder& decoder) {
    const auto keyed = decoder.keyed();
    const auto caseKey = keyed.oneKeyCase({"syncCompleted", "syncFailed"});
    const auto values = keyed.nested(caseKey).keyed();
    if (caseKey == "syncFailed") return EDR::UploadEventsResult::syncFailed(values.decode<VelmoraError>("error"));
    return EDR::UploadEventsResult::syncCompleted(values.decodeIfPresent<common::EDRConfig>("configFromServer"),
                                                  values.decode<common::UploadResults>("uploadResults"));
}

Value Codable<EDR::UploadEventsResult>::encode(const EDR::UploadEventsResult& result) {
    if (const auto* failed = std::get_if<EDR::UploadEventsResult::SyncFailed>(&result.value())) {
        return syncFailedValue(failed->error);
    }
    const auto& completed = std::get<EDR::UploadEventsResult::SyncCompleted>(result.value());
    KeyedEncoder values;
    values.encodeIfPresent("configFromServer", completed.configFromServer);
    values.encode("uploadResults", completed.uploadResults);
    return oneKeyValue("syncCompleted", std::move(values).finish());
}

SIEM::UploadEventsResult Codable<SIEM::UploadEventsResult>::decode(const Decoder& decoder) {
    const auto keyed = decoder.keyed();
    const auto caseKey = keyed.oneKeyCase({"syncCompleted", "syncFailed"});
    const auto values = keyed.nested(caseKey).keyed();
    if (caseKey == "syncFailed") return SIEM::UploadEventsResult::syncFailed(values.decode<VelmoraError>("error"));
    return SIEM::UploadEventsResult::syncCompleted(values.decode<common::UploadResults>("uploadResults"));
}

Value Codable<SIEM::UploadEventsResult>::encode(const SIEM::UploadEventsResult& result) {
    if (const auto* failed = std::get_if<SIEM::UploadEventsResult::SyncFailed>(&result.value())) {
        return syncFailedValue(failed->error);
    }
    KeyedEncoder values;
    values.encode("uploadResults", std::get<SIEM::UploadEventsResult::SyncCompleted>(result.value()).uploadResults);
    return oneKeyValue("syncCompleted", std::move(values).finish());
}

}  // namespace tarvelon::platform::foundation
