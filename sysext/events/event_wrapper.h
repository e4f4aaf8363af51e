#pragma once

// The envelope of one captured event as the extension exports it: when it happened, which kind of
// event it is with its record, the label tags that apply and the event type. Export batches and
// dump files are lists of envelopes.
//
// Records are written by a streaming writer that also knows how the document writes dates: export
// batches as ISO 8601 text with whole seconds, dump files as seconds since 2001. Every record kind
// but the process implements `EventRecord`; the process is the shared `ProcessRecord` itself.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/labels/label_rule.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_stream.h"
#include "sysext/process/process_record.h"

namespace tarvelon::sysext {

// ISO 8601 in UTC with milliseconds, e.g. "2024-03-05T14:07:09.042Z" (the fraction is cut, not
// rounded). A date that is not finite throws platform::foundation::EncodingError.
std::string iso8601String(platform::foundation::Date date);
// ISO 8601 in UTC with whole seconds, e.g. "2024-03-05T14:07:09Z" (the fraction is cut).
std::string iso8601SecondsString(platform::foundation::Date date);

// How a document writes the dates inside its records.
enum class DateEncodingStrategy {
    iso8601,           // export batches
    secondsSince2001,  // dump files: a number, exact
};

class EventJSONWriter : public platform::foundation::JSONStreamWriter {
public:
    EventJSONWriter(std::string& out, DateEncodingStrategy dates, bool escapeSlashes = true)
        : JSONStreamWriter(out, escapeSlashes), dates_(dates) {}

    DateEncodingStrategy dateStrategy() const { return dates_; }
    // What this document has written of its processes, for the processes still to come.
    ProcessJSONMemo& processMemo() { return processMemo_; }
    // A date by the document's strategy.
    void date(platform::foundation::Date value);
    void memberDate(std::string_view name, platform::foundation::Date value) {
        key(name);
        date(value);
    }

private:
    DateEncodingStrategy dates_;
    ProcessJSONMemo processMemo_;
};

// A record an envelope carries (every kind but the process). Writing may throw (a number the JSON
// writer refuses); the failure reaches whoever writes the document.
class EventRecord {
public:
    virtual ~EventRecord() = default;
    // Writes the record's JSON object.
    virtual void writeJSON(EventJSONWriter& writer) const = 0;
};

class EventWrapper {
public:
    enum class EventType { start, end };

    // The kinds of event, in this order; the kind sorts an envelope into a batch's arrays.
    enum class ContentKind {
        process,
        xpMalwareDetected,
        xpMalwareRemediated,
        auth,
        file,
        mount,
        openSSHLogin,
        gatekeeperUserOverride,
        btmLaunchItemAdd,
        btmLaunchItemRemove,
        ptyGrant,
        loginLogin,
        deleteExtAttr,
        setExtAttr,
    };

    // The kind of event and its record. Made only through the three factories, which refuse a null
    // record (std::invalid_argument), so that writing never meets one.
    class Contents {
    public:
        static Contents processEvent(std::shared_ptr<ProcessRecord> process);
        // A file event is written as two top-level keys: "process" (the acting process) and "file"
        // (the file information record); its own time stamp is not written.
        static Contents fileEvent(std::shared_ptr<ProcessRecord> process, std::shared_ptr<const EventRecord> fileInfo);
        // Any other kind with its record (not `process` nor `file`, which need the factories above).
        static Contents of(ContentKind kind, std::shared_ptr<const EventRecord> record);

        ContentKind kind() const { return kind_; }
        // The process record of a process or file event; null otherwise.
        const std::shared_ptr<ProcessRecord>& process() const { return process_; }
        // The record of every other kind, and the file information of a file event; null for a
        // process event.
        const std::shared_ptr<const EventRecord>& record() const { return record_; }

    private:
        Contents(ContentKind kind, std::shared_ptr<ProcessRecord> process, std::shared_ptr<const EventRecord> record)
            : kind_(kind), process_(std::move(process)), record_(std::move(record)) {}

        ContentKind kind_;
        std::shared_ptr<ProcessRecord> process_;
        std::shared_ptr<const EventRecord> record_;
    };

    // The envelope of a process event: the record's start time and the distinct tags of its
    // matching rules, type start. The record is shared, not copied.
    explicit EventWrapper(std::shared_ptr<ProcessRecord> process);
    EventWrapper(platform::foundation::Date timestamp, Contents contents,
                 std::vector<common::EDRLabel::Tag> labels = {}, EventType type = EventType::start);

    // "@timestamp", "labels" (only with tags), "type", then the record under its key(s).
    void writeJSON(EventJSONWriter& writer) const;

    // The key a kind's record is written under ("process" for a file event's process).
    static std::string_view contentKey(ContentKind kind);
    static std::string_view rawValue(EventType type);

    const platform::foundation::Date timestamp;
    const Contents contents;
    const std::vector<common::EDRLabel::Tag> labels;
    const EventType type;

private:
    // What a process event copies from its record, under the record's lock.
    struct ProcessSnapshot {
        platform::foundation::Date startTime;
        std::vector<common::EDRLabel::Tag> tags;
    };
    static ProcessSnapshot snapshot(const std::shared_ptr<ProcessRecord>& process);
    EventWrapper(ProcessSnapshot taken, std::shared_ptr<ProcessRecord> process);
};

// Envelopes are shared and never change once made.
using EventWrapperRef = std::shared_ptr<const EventWrapper>;

}  // namespace tarvelon::sysext
