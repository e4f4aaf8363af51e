#include "app/extension/extension_request_handler.h"

#include <array>

namespace tarvelon::app {

std::string_view rawValue(InstallResult result) {
    return result == InstallResult::installed ? "installed" : "needsUserApproval";
}

std::string_view rawValue(UpdateResult result) {
    switch (result) {
        case UpdateResult::didUpdate:
            return "didUpdate";
        case UpdateResult::alreadyUpToDate:
            return "alreadyUpToDate";
        case UpdateResult::awaitingUserApproval:
            return "awaitingUserApproval";
    }
    return {};
}

std::optional<UpdateResult> updateResultFromRawValue(std::string_view text) {
    for (const UpdateResult result :
         {UpdateResult::didUpdate, UpdateResult::alreadyUpToDate, UpdateResult::awaitingUserApproval}) {
        if (rawValue(result) == text) return result;
    }
    return std::nullopt;
}

std::string_view RequestError::messageForCode(int code) {
    static constexpr std::array<std::string_view, 13> messages{
        "unknown error",
        "missing entitlement",
        "unsupported parent bundle location",
        "extension not found",
        "extension missing identifier",
        "duplicate extension identifier",
        "unknown extension category",
        "code signature invalid",
        "validation failed",
        "forbidden by system policy",
        "request canceled",
        "request superseded",
        "authorization required",
    };
    if (code < 1 || code > static_cast<int>(messages.size())) return "unrecognized error code";
    return messages[static_cast<std::size_t>(code - 1)];
}

RequestError::RequestError(std::string requestType, int code)
    : std::runtime_error(requestType + " request returned OSSystemExtensionErrorDomain error " + std::to_string(code) +
                         " (" + std::string(messageForCode(code)) + ")"),
      requestType_(std::move(requestType)),
      code_(code) {}

}  // namespace tarvelon::app
