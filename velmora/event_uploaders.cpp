#include "velmora/event_uploaders.h"

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

namespace tarvelon::velmora {

namespace fnd = platform::foundation;
using url_session::Request;

namespace {

constexpr std::string_view kLogType = "macos_logs";

// The notice body of a SIEM upload: texts only.
struct SIEMNotice {
    std::string logType;
    std::string logTime;
    std::optional<std::string> uploadContext;

    static constexpr auto codingFields() {
        using fnd::field;
        return std::tuple{field("log_type", &SIEMNotice::logType), field("log_time", &SIEMNotice::logTime),
                          field("upload_context", &SIEMNotice::uploadContext)};
    }
};

bool isSIEMQueryCharacter(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*,;:@?").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string noticeIdentifier(std::int64_t syncTime, std::int64_t index) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(syncTime, index, &sum)) {
        throw std::overflow_error("The notice identifier for sync time " + std::to_string(syncTime) + " and index " +
                                  std::to_string(index) + " does not fit a 64-bit integer");
    }
    return std::to_string(sum);
}

std::string siemQueryEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isSIEMQueryCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string logTimeText(double secondsSince1970) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, secondsSince1970, std::chars_format::fixed);
    std::string text(buffer, result.ec == std::errc() ? result.ptr : buffer);
    if (text.find_first_of(".ni") == std::string::npos) text += ".0";
    return text;
}

Request EDREventUploader::syncRequest(const SyncRequest& body) {
    return portalServer_.apiURLRequest("oxa/sync", "POST", {}, encodeBody(body));
}

Request EDREventUploader::notifyRequest(const common::EventPayload& payload, std::int64_t index,
                                        const SyncResponse& syncResponse) {
    return portalServer_.apiURLRequest("oxa/events/" + noticeIdentifier(syncResponse.time, index), "PUT",
                                       {{"events", std::to_string(payload.eventCount)}}, std::nullopt);
}

Request SIEMEventUploader::syncRequest(const SyncRequest& body) {
    std::vector<QueryItem> items;
    items.reserve(body.uploads.size() * 3);
    for (const auto& upload : body.uploads) {
        items.emplace_back(siemQueryEncode("uploads[][size]"), siemQueryEncode(std::to_string(upload.size)));
        items.emplace_back(siemQueryEncode("uploads[][signature]"), siemQueryEncode(upload.signature));
        items.emplace_back(siemQueryEncode("uploads[][log_type]"), siemQueryEncode(kLogType));
    }
    return portalServer_.apiURLRequest("logs/uploads", "GET", items, std::nullopt);
}

Request SIEMEventUploader::notifyRequest(const common::EventPayload&, std::int64_t index,
                                         const SyncResponse& syncResponse) {
    const std::string identifier = noticeIdentifier(syncResponse.time, index);
    const SIEMNotice notice{std::string(kLogType), logTimeText(clock_().timeIntervalSince1970()),
                            syncResponse.uploadContext};
    return portalServer_.apiURLRequest("logs/uploads/" + identifier, "PUT", {}, encodeBody(notice));
}

std::int64_t SIEMEventUploader::retryInterval() const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t seconds = edrConfig_.settings.siemBaseRetryInterval;
    return static_cast<std::int64_t>(seconds > kMax ? kMax : seconds);
}

}  // namespace tarvelon::velmora
