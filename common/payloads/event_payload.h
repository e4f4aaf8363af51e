#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "platform/foundation/coding.h"
#include "platform/foundation/date.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

// One payload file: a batch of events that a producing process wrote as one zstd frame into its
// payload folder. Records travel by value between the extension, the daemon and the uploader, and
// upload results come back keyed by them, so equality is exact on all six fields (URL text, the
// createdAt double) while the hash covers the url alone.
struct EventPayload {
    class UploadStatus;
    class UploadAttempt;

    platform::foundation::URL url;
    std::int64_t eventCount = 0;
    // Bytes of the compressed file.
    std::int64_t size = 0;
    // MD5 of the compressed file in base64: the upload's Content-MD5 value.
    std::string signature;
    // The file holds a zstd frame ("application/zstd" rather than "application/json").
    bool isCompressed = true;
    platform::foundation::Date createdAt;

    friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// The outcome of one upload of one payload.
class EventPayload::UploadAttempt {
public:
    struct FailedToUpload {
        std::string errorMessage;
        friend bool operator==(const FailedToUpload&, const FailedToUpload&) = default;
    };
    // The file reached storage but the portal's notice failed.
    struct FailedToNotifyPortal {
        std::string errorMessage;
        std::optional<platform::foundation::URL> notifyURL;
        friend bool operator==(const FailedToNotifyPortal&, const FailedToNotifyPortal&) = default;
    };
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    using Case = std::variant<FailedToUpload, FailedToNotifyPortal, Completed>;

    UploadAttempt(Case value) : value_(std::move(value)) {}
    static UploadAttempt failedToUpload(std::string errorMessage) {
        return UploadAttempt(FailedToUpload{std::move(errorMessage)});
    }
    static UploadAttempt failedToNotifyPortal(std::string errorMessage,
                                              std::optional<platform::foundation::URL> notifyURL = std::nullopt) {
        return UploadAttempt(FailedToNotifyPortal{std::move(errorMessage), std::move(notifyURL)});
    }
    static UploadAttempt completed() { return UploadAttempt(Completed{}); }

    const Case& value() const { return value_; }
    // The case with its values, as log lines show it: failedToUpload(errorMessage: "...").
    std::string description() const;

    friend bool operator==(const UploadAttempt&, const UploadAttempt&) = default;

private:
    Case value_;
};

// What the store knows of one record's uploads. Lives in memory only: a restart starts it over.
class EventPayload::UploadStatus {
public:
    std::int64_t failureCount = 0;
    // Handed out for upload and no result has come back yet; the store alone sets and clears it.
    bool isAttemptInProgress = false;
    // Once true it stays true: a failed notice after a stored file is not a failed upload.
    bool didUploadToS3 = false;
    std::optional<std::string> lastErrorMessage;

    void apply(const UploadAttempt& attempt);

    static constexpr auto codingFields() {
        using platform::foundation::field;
        return std::tuple{field("failureCount", &UploadStatus::failureCount),
                          field("isAttemptInProgress", &UploadStatus::isAttemptInProgress),
                          field("didUploadToS3", &UploadStatus::didUploadToS3),
                          field("lastErrorMessage", &UploadStatus::lastErrorMessage)};
    }

    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;
};

}  // namespace tarvelon::common

template <>
struct std::hash<tarvelon::common::EventPayload> {
    std::size_t operator()(const tarvelon::common::EventPayload& payload) const noexcept {
        return std::hash<tarvelon::platform::foundation::URL>{}(payload.url);
    }
};

namespace tarvelon::common {

// Upload results keyed by the exact record that was handed out.
using UploadResults = std::unordered_map<EventPayload, EventPayload::UploadAttempt>;

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

// {"url", "eventCount", "size", "signature", "isCompressed", "createdAt"}, all required.
template <>
struct Codable<common::EventPayload> {
    static common::EventPayload decode(const Decoder& decoder);
    static Value encode(const common::EventPayload& payload);
};

// The one-key form: {"failedToUpload": {"errorMessage"}}, {"failedToNotifyPortal": {"errorMessage",
// "notifyURL"?}} or {"completed": {}}.
template <>
struct Codable<common::EventPayload::UploadAttempt> {
    static common::EventPayload::UploadAttempt decode(const Decoder& decoder);
    static Value encode(const common::EventPayload::UploadAttempt& attempt);
};

}  // namespace tarvelon::platform::foundation
