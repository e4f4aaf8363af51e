#pragma once

// Reads the beginning of an executable and condenses its Mach-O headers into a `MachOInfo`: thin
// or universal, architectures, file type and flags, linked libraries, run paths, encryption and
// the minimum system version. Parsing is started when a process record is created and collected
// when it is exported; a result is reused while the file's modification date shows it unchanged,
// and a parse in progress is shared by everyone who asks for the same file. At most 64 KiB are
// read from the start of a file, and 64 KiB more for each universal slice parsed beyond them;
// every offset taken from the file is checked against the bytes read before it is used.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/bounded_cache.h"
#include "platform/foundation/date.h"
#include "platform/foundation/url.h"
#include "sysext/enrichment/serial_worker.h"
#include "sysext/process/macho_info.h"

namespace tarvelon::sysext {

class MachOParser {
public:
    static constexpr std::size_t kCacheCountLimit = 1000;
    static constexpr std::size_t kReadLimit = 65536;
    static constexpr std::uint32_t kMaxLoadCommands = 512;
    static constexpr std::uint32_t kMaxFatArchitectures = 15;

    enum class ParseError { unableToGetModificationDate };
    static const char* description(ParseError error);

    struct ParseRecord {
        platform::foundation::URL url;
        std::optional<MachOInfo> info;  // none: the file could not be opened or is shorter than 4 bytes
        platform::foundation::Date lastModified;
    };

    struct LoadCommandResult {
        std::vector<std::string> dylibs;
        std::vector<std::string> rpaths;
        bool isEncrypted = false;
        std::optional<std::string> minOSVersion;
        friend bool operator==(const LoadCommandResult&, const LoadCommandResult&) = default;
    };

    // The header of one slice of a universal file.
    struct SliceResult {
        std::string fileType;
        std::vector<std::string> flags;
        LoadCommandResult loadCommands;
    };

    // Up to kReadLimit bytes at an offset of the file; none when the file cannot be read there.
    using SliceReader = std::function<std::optional<std::string>(std::uint64_t offset)>;

    // The process-wide parser with a worker thread of its own; created on first use, never
    // destroyed.
    static MachOParser& shared();

    // Jobs run on `queue`, one at a time.
    explicit MachOParser(std::shared_ptr<WorkQueue> queue = std::make_shared<SerialWorker>());
    ~MachOParser();
    MachOParser(const MachOParser&) = delete;
    MachOParser& operator=(const MachOParser&) = delete;

    // Registers a parse job for the file unless a valid record is cached or a job is registered.
    // Never waits for the job; logs nothing.
    void startParsing(const platform::foundation::URL& url);
    // What `startParsing` does when a valid record is cached, given the file's modification date as
    // just read (none: unreadable): true, and nothing else is needed. False, with nothing done, in
    // every other case: `startParsing` decides then.
    bool startParsingFromCache(const platform::foundation::URL& url,
                               const std::optional<platform::foundation::Date>& modified);
    // The info of a valid cached record at once (none for a file that could not be read); else the
    // outcome of the registered job once it has ended; else none.
    std::optional<MachOInfo> machOInfo(const platform::foundation::URL& url);
    // The same, shared with the cached record rather than copied (null for none): every process of
    // one executable holds the one summary.
    std::shared_ptr<const MachOInfo> sharedMachOInfo(const platform::foundation::URL& url);
    // The same, a cached record judged by `modified` (the file's modification date as the caller
    // read it; none: unreadable) instead of a read of its own.
    std::shared_ptr<const MachOInfo> sharedMachOInfo(const platform::foundation::URL& url,
                                                     const std::optional<platform::foundation::Date>& modified);

    platform::foundation::BoundedCache<platform::foundation::URL, std::shared_ptr<const ParseRecord>>& cache() {
        return cacheByURL_;
    }

    // The parse proper: none when the file cannot be opened (or is not a regular file) or holds
    // fewer than 4 bytes.
    static std::optional<MachOInfo> parseFile(const std::string& path);
    // The summary of a file's first bytes (at least 4); slices beyond them come from `readSlice`.
    // `path` only names the file in the log.
    static MachOInfo parseHead(std::string_view head, const SliceReader& readSlice, const std::string& path);
    static std::optional<MachOInfo::Fields> parseThinHeader(std::string_view head, bool byteSwapped, bool is64Bit);
    static std::optional<MachOInfo::Fields> parseFatHeader(std::string_view head, bool byteSwapped,
                                                           const SliceReader& readSlice);
    static std::optional<SliceResult> parseSlice(std::string_view slice);
    static LoadCommandResult parseLoadCommands(std::string_view bytes, std::uint64_t start, std::uint32_t count,
                                               bool byteSwapped);

private:
    using Outcome = std::optional<ParseError>;  // none: the job succeeded

    bool isValid(const ParseRecord& record) const;
    std::shared_ptr<const MachOInfo> collectInfo(const platform::foundation::URL& url,
                                                 const std::optional<platform::foundation::Date>* modified);
    Outcome runJob(const platform::foundation::URL& url, std::stop_token stop);
    void removeTask(const platform::foundation::URL& url);

    std::mutex mutex_;  // guards tasksByURL_
    std::unordered_map<platform::foundation::URL, std::shared_future<Outcome>> tasksByURL_;
    platform::foundation::BoundedCache<platform::foundation::URL, std::shared_ptr<const ParseRecord>> cacheByURL_{
        kCacheCountLimit};
    // Last: destroyed first, so that jobs still queued settle while the rest of the parser lives.
    std::shared_ptr<WorkQueue> queue_;
};

}  // namespace tarvelon::sysext
