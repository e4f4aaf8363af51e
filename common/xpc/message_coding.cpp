#include "common/xpc/message_coding.h"

namespace tarvelon::platform::foundation {

common::UploadResults Codable<common::UploadResults>::decode(const Decoder& decoder) {
    if (decoder.value().kind() != Value::Kind::array) decoder.typeMismatch("Array");
    const auto& items = decoder.value().asArray();
    if (items.size() % 2 != 0) {
        decoder.child(items.back(), "Index " + std::to_string(items.size() - 1))
            .fail(DecodingError::Kind::dataCorrupted, "Unkeyed container reached end before value in key-value pair.");
    }
    common::UploadResults results;
    results.reserve(items.size() / 2);
    for (std::size_t i = 0; i < items.size(); i += 2) {
        auto payload = decoder.child(items[i], "Index " + std::to_string(i)).decode<common::EventPayload>();
        auto attempt =
            decoder.child(items[i + 1], "Index " + std::to_string(i + 1)).decode<common::EventPayload::UploadAttempt>();
        results.insert_or_assign(std::move(payload), std::move(attempt));
    }
    return results;
}

Value Codable<common::UploadResults>::encode(const common::UploadResults& results) {
    Value::Array items;
    items.reserve(results.size() * 2);
    for (const auto& [payload, attempt] : results) {
        items.push_back(encodeValue(payload));
        items.push_back(encodeValue(attempt));
    }
    return Value(std::move(items));
}

}  // namespace tarvelon::platform::foundation
