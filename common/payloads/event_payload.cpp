#include "common/payloads/event_payload.h"

namespace tarvelon::common {

using platform::foundation::URL;

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Spelled out for clang 14 (the fuzzing build), which does not deduce aggregates' arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string EventPayload::UploadAttempt::description() const {
    return std::visit(
        Overloaded{
            [](const FailedToUpload& c) { return "failedToUpload(errorMessage: " + quoted(c.errorMessage) + ")"; },
            [](const FailedToNotifyPortal& c) {
                return "failedToNotifyPortal(errorMessage: " + quoted(c.errorMessage) +
                       ", notifyURL: " + (c.notifyURL ? c.notifyURL->absoluteString() : std::string("nil")) + ")";
            },
            [](const Completed&) { return std::string("completed"); },
        },
        value_);
}

void EventPayload::UploadStatus::apply(const UploadAttempt& attempt) {
    std::visit(Overloaded{
                   [&](const UploadAttempt::FailedToUpload& c) {
                       failureCount += 1;
                       lastErrorMessage = c.errorMessage;
                   },
                   [&](const UploadAttempt::FailedToNotifyPortal& c) {
                       didUploadToS3 = true;
                       lastErrorMessage = c.errorMessage;
                   },
                   [&](const UploadAttempt::Completed&) {
                       didUploadToS3 = true;
                       lastErrorMessage.reset();
                   },
               },
               attempt.value());
}

}  // namespace tarvelon::common

namespace tarvelon::platform::foundation {

using common::EventPayload;

EventPayload Codable<EventPayload>::decode(const Decoder& decoder) {
    const KeyedDecoder keyed = decoder.keyed();
    return EventPayload{
        .url = keyed.decode<URL>("url"),
        .eventCount = keyed.decode<std::int64_t>("eventCount"),
        .size = keyed.decode<std::int64_t>("size"),
        .signature = keyed.decode<std::string>("signature"),
        .isCompressed = keyed.decode<bool>("isCompressed"),
        .createdAt = keyed.decode<Date>("createdAt"),
    };
}

Value Codable<EventPayload>::encode(const EventPayload& payload) {
    KeyedEncoder encoder;
    encoder.encode("url", payload.url);
    encoder.encode("eventCount", payload.eventCount);
    encoder.encode("size", payload.size);
    encoder.encode("signature", payload.signature);
    encoder.encode("isCompressed", payload.isCompressed);
    encoder.encode("createdAt", payload.createdAt);
    return std::move(encoder).finish();
}

EventPayload::UploadAttempt Codable<EventPayload::UploadAttempt>::decode(const Decoder& decoder) {
    using Attempt = EventPayload::UploadAttempt;
    const KeyedDecoder keyed = decoder.keyed();
    const std::string_view caseKey = keyed.oneKeyCase({"failedToUpload", "failedToNotifyPortal", "completed"});
    const KeyedDecoder values = keyed.nested(caseKey).keyed();
    if (caseKey == "failedToUpload") return Attempt::failedToUpload(values.decode<std::string>("errorMessage"));
    if (caseKey == "failedToNotifyPortal") {
        return Attempt::failedToNotifyPortal(values.decode<std::string>("errorMessage"),
                                             values.decodeIfPresent<URL>("notifyURL"));
    }
    return Attempt::completed();
}

Value Codable<EventPayload::UploadAttempt>::encode(const EventPayload::UploadAttempt& attempt) {
    using Attempt = EventPayload::UploadAttempt;
    KeyedEncoder values;
    if (const auto* c = std::get_if<Attempt::FailedToUpload>(&attempt.value())) {
        values.encode("errorMessage", c->errorMessage);
        return oneKeyValue("failedToUpload", std::move(values).finish());
    }
    if (const auto* c = std::get_if<Attempt::FailedToNotifyPortal>(&attempt.value())) {
        values.encode("errorMessage", c->errorMessage);
        values.encodeIfPresent("notifyURL", c->notifyURL);
        return oneKeyValue("failedToNotifyPortal", std::move(values).finish());
    }
    return oneKeyValue("completed");
}

}  // namespace tarvelon::platform::foundation
