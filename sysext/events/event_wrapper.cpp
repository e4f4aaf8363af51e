#include "sysext/events/event_wrapper.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/foundation/coding.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

namespace {

struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second, millisecond;
};

// The proleptic Gregorian calendar in UTC, from milliseconds since 1970 (floored).
CivilTime civilTime(std::int64_t milliseconds) {
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t millis = milliseconds % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t secondOfDay = seconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    // Days since 1970-01-01 to year, month, day.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return CivilTime{year,
                     month,
                     day,
                     static_cast<int>(secondOfDay / 3600),
                     static_cast<int>(secondOfDay / 60 % 60),
                     static_cast<int>(secondOfDay % 60),
                     static_cast<int>(millis)};
}

// Milliseconds since 1970, floored. The value is first rounded to whole microseconds so that a time
// stored as 14:07:09.042 (a double slightly below it) still reads .042.
std::int64_t flooredMilliseconds(fnd::Date date) {
    const double seconds = date.timeIntervalSince1970();
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e12) {
        throw fnd::EncodingError("Unable to encode a date that is not finite or out of range.");
    }
    const auto micros = std::llround(seconds * 1e6);
    std::int64_t millis = micros / 1000;
    if (micros % 1000 < 0) --millis;
    return millis;
}

std::string format(const CivilTime& t, bool withMilliseconds) {
    char buffer[64];
    // Years of four digits, every date an event carries, without the formatter: every envelope
    // writes one.
    if (t.year >= 0 && t.year <= 9999) {
        char* at = buffer;
        const auto digits = [&at](int value, int count) {
            for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
            at += count;
        };
        digits(static_cast<int>(t.year), 4);
        *at++ = '-';
        digits(t.month, 2);
        *at++ = '-';
        digits(t.day, 2);
        *at++ = 'T';
        digits(t.hour, 2);
        *at++ = ':';
        digits(t.minute, 2);
        *at++ = ':';
        digits(t.second, 2);
        if (withMilliseconds) {
            *at++ = '.';
            digits(t.millisecond, 3);
        }
        *at++ = 'Z';
        return std::string(buffer, at);
    }
    if (withMilliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<long long>(t.year),
                      t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(t.year),
                      t.month, t.day, t.hour, t.minute, t.second);
    }
    return buffer;
}

}  // namespace

std::string iso8601String(fnd::Date date) { return format(civilTime(flooredMilliseconds(date)), true); }

std::string iso8601SecondsString(fnd::Date date) { return format(civilTime(flooredMilliseconds(date)), false); }

void EventJSONWriter::date(fnd::Date value) {
    if (dates_ == DateEncodingStrategy::iso8601) {
        string(iso8601SecondsString(value));
    } else {
        number(value.timeIntervalSinceReferenceDate);
    }
}

EventWrapper::Contents EventWrapper::Contents::processEvent(std::shared_ptr<ProcessRecord> process) {
    if (!process) throw std::invalid_argument("a process event needs its process record");
    return Contents(ContentKind::process, std::move(process), nullptr);
}

EventWrapper::Contents EventWrapper::Contents::fileEvent(std::shared_ptr<ProcessRecord> process,
                                                         std::shared_ptr<const EventRecord> fileInfo) {
    if (!process || !fileInfo) throw std::invalid_argument("a file event needs its process record and file info");
    return Contents(ContentKind::file, std::move(process), std::move(fileInfo));
}

EventWrapper::Contents EventWrapper::Contents::of(ContentKind kind, std::shared_ptr<const EventRecord> record) {
    if (kind == ContentKind::process || kind == ContentKind::file) {
        throw std::invalid_argument("process and file events are made by their own factories");
    }
    if (!record) throw std::invalid_argument("an event needs its record");
    return Contents(kind, nullptr, std::move(record));
}

EventWrapper::ProcessSnapshot EventWrapper::snapshot(const std::shared_ptr<ProcessRecord>& process) {
    if (!process) throw std::invalid_argument("a process event needs its process record");
    std::lock_guard lock(process->mutex());
    return ProcessSnapshot{process->startTime, process->tags()};
}

EventWrapper::EventWrapper(std::shared_ptr<ProcessRecord> process) : EventWrapper(snapshot(process), process) {}

EventWrapper::EventWrapper(ProcessSnapshot taken, std::shared_ptr<ProcessRecord> process)
    : EventWrapper(taken.startTime, Contents::processEvent(std::move(process)), std::move(taken.tags)) {}

EventWrapper::EventWrapper(fnd::Date timestamp, Contents contents, std::vector<common::EDRLabel::Tag> labels,
                           EventType type)
    : timestamp(timestamp), contents(std::move(contents)), labels(std::move(labels)), type(type) {}

std::string_view EventWrapper::contentKey(ContentKind kind) {
    switch (kind) {
        case ContentKind::process:
        case ContentKind::file:
            return "process";
        case ContentKind::xpMalwareDetected:
            return "xp_malware_detected";
        case ContentKind::xpMalwareRemediated:
            return "xp_malware_remediated";
        case ContentKind::auth:
            return "auth";
        case ContentKind::mount:
            return "mount";
        case ContentKind::openSSHLogin:
            return "openssh_login";
        case ContentKind::gatekeeperUserOverride:
            return "gatekeeper_user_override";
        case ContentKind::btmLaunchItemAdd:
            return "btm_launch_item_add";
        case ContentKind::btmLaunchItemRemove:
            return "btm_launch_item_remove";
        case ContentKind::ptyGrant:
            return "pty_grant";
        case ContentKind::loginLogin:
            return "login_login";
        case ContentKind::deleteExtAttr:
            return "delete_extattr";
        case ContentKind::setExtAttr:
            return "set_extattr";
    }
    return "process";
}

std::string_view EventWrapper::rawValue(EventType type) { return type == EventType::start ? "start" : "end"; }

void EventWrapper::writeJSON(EventJSONWriter& writer) const {
    writer.beginObject();
    // Its own millisecond text, whatever the document's date strategy.
    writer.member("@timestamp", iso8601String(timestamp));
    if (!labels.empty()) {
        writer.key("labels");
        writer.beginObject();
        writer.key("product_type");
        writer.beginArray();
        for (const auto& tag : labels) writer.string(tag.productType);
        writer.endArray();
        writer.key("product_name");
        writer.beginArray();
        for (const auto& tag : labels) writer.string(tag.productName);
        writer.endArray();
        writer.endObject();
    }
    writer.member("type", rawValue(type));
    writer.key(contentKey(contents.kind()));
    if (contents.kind() == ContentKind::process || contents.kind() == ContentKind::file) {
        contents.process()->writeJSON(writer, &writer.processMemo());
    } else {
        contents.record()->writeJSON(writer);
    }
    if (contents.kind() == ContentKind::file) {
        writer.key("file");
        contents.record()->writeJSON(writer);
    }
    writer.endObject();
}

}  // namespace tarvelon::sysext
