#include "sysext/enrichment/macho_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "platform/oslog/logger.h"
#include "sysext/enrichment/enrichment_file.h"
#include "sysext/support/es_text.h"

namespace tarvelon::sysext {

namespace fnd = platform::foundation;

namespace {

const platform::oslog::Logger& logger() {
    static const platform::oslog::Logger instance("macho-parser");
    return instance;
}

// The first four bytes of a file read little-endian.
constexpr std::uint32_t kFatMagicSwapped = 0xBEBAFECA;  // CA FE BA BE on disk
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMagic32Swapped = 0xCEFAEDFE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kMagic64Swapped = 0xCFFAEDFE;

constexpr std::uint32_t kCPUTypeX86_64 = 0x01000007;
constexpr std::uint32_t kCPUTypeARM64 = 0x0100000C;

constexpr std::uint32_t kLoadDylib = 0x0000000C;
constexpr std::uint32_t kLoadWeakDylib = 0x80000018;
constexpr std::uint32_t kReexportDylib = 0x8000001F;
constexpr std::uint32_t kRpath = 0x8000001C;
constexpr std::uint32_t kEncryptionInfo = 0x00000021;
constexpr std::uint32_t kEncryptionInfo64 = 0x0000002C;
constexpr std::uint32_t kVersionMinMacOSX = 0x00000024;
constexpr std::uint32_t kBuildVersion = 0x00000032;

constexpr std::uint64_t kThinHeaderSize32 = 28;
constexpr std::uint64_t kThinHeaderSize64 = 32;
constexpr std::uint64_t kFatEntrySize = 20;

// The 32-bit value at `offset`, byte-swapped (read big-endian) when asked; none when any of its
// four bytes lies outside `bytes`.
std::optional<std::uint32_t> read32(std::string_view bytes, std::uint64_t offset, bool byteSwapped) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    if (byteSwapped) {
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool isThinMagic(std::uint32_t magic) {
    return magic == kMagic32 || magic == kMagic32Swapped || magic == kMagic64 || magic == kMagic64Swapped;
}

struct ThinHeader {
    std::uint32_t cpuType = 0;
    std::uint32_t cpuSubtype = 0;
    std::uint32_t fileType = 0;
    std::uint32_t commandCount = 0;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
};

// The header's fields when the whole header lies within `bytes`.
std::optional<ThinHeader> readThinHeader(std::string_view bytes, bool byteSwapped, bool is64Bit) {
    ThinHeader header;
    header.size = is64Bit ? kThinHeaderSize64 : kThinHeaderSize32;
    if (bytes.size() < header.size) return std::nullopt;
    header.cpuType = *read32(bytes, 4, byteSwapped);
    header.cpuSubtype = *read32(bytes, 8, byteSwapped);
    header.fileType = *read32(bytes, 12, byteSwapped);
    header.commandCount = *read32(bytes, 16, byteSwapped);
    header.flags = *read32(bytes, 24, byteSwapped);
    return header;
}

MachOInfo::Architecture architecture(std::uint32_t cpuType, std::uint32_t cpuSubtype) {
    const auto signedType = static_cast<std::int32_t>(cpuType);
    return {MachOInfo::cpuTypeName(signedType), MachOInfo::subtypeName(signedType, cpuSubtype)};
}

// The text a command names at `command + stringOffset`, bounded by the command's end and the
// bytes, cut at its first NUL; none when it starts outside them.
std::optional<std::string> commandString(std::string_view bytes, std::uint64_t command, std::uint64_t commandSize,
                                         std::uint32_t stringOffset) {
    const std::uint64_t start = command + stringOffset;
    const std::uint64_t end = command + commandSize;
    if (start >= end || start >= bytes.size()) return std::nullopt;
    std::string_view text = bytes.substr(start, std::min<std::uint64_t>(end, bytes.size()) - start);
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    return decodedLeniently(text);
}

// Up to kReadLimit bytes from `offset`; none when a read fails.
std::optional<std::string> readAt(int fd, std::uint64_t offset) {
    std::string bytes(MachOParser::kReadLimit, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    bytes.resize(filled);
    return bytes;
}

}  // namespace

const char* MachOParser::description(ParseError error) {
    switch (error) {
        case ParseError::unableToGetModificationDate:
            return "unableToGetModificationDate";
    }
    return "unknown";
}

MachOParser& MachOParser::shared() {
    static auto* const parser = new MachOParser();
    return *parser;
}

MachOParser::MachOParser(std::shared_ptr<WorkQueue> queue) : queue_(std::move(queue)) {}

MachOParser::~MachOParser() {
    // Jobs refer to this parser: a worker of our own settles the queued ones now.
    queue_.reset();
}

bool MachOParser::isValid(const ParseRecord& record) const {
    const auto now = fileModificationDate(record.url.path());
    return now && record.lastModified >= *now;
}

void MachOParser::removeTask(const fnd::URL& url) {
    std::lock_guard lock(mutex_);
    tasksByURL_.erase(url);
}

bool MachOParser::startParsingFromCache(const fnd::URL& url, const std::optional<fnd::Date>& modified) {
    if (!modified) return false;
    const auto cached = cacheByURL_.get(url);
    return cached && (*cached)->lastModified >= *modified;
}

void MachOParser::startParsing(const fnd::URL& url) {
    if (const auto cached = cacheByURL_.get(url); cached && isValid(**cached)) return;
    std::lock_guard lock(mutex_);
    if (tasksByURL_.contains(url)) return;
    auto promise = std::make_shared<std::promise<Outcome>>();
    tasksByURL_.emplace(url, promise->get_future().share());
    queue_->post([this, url, promise](std::stop_token stop) {
        Outcome outcome;
        try {
            outcome = runJob(url, stop);
        } catch (const std::exception& error) {
            // Only an allocation can fail in there; the file gets no record and may be tried again.
            logger().error("Could not parse %{public}s: %{public}s", url.path(), error.what());
            removeTask(url);
        }
        promise->set_value(outcome);
    });
}

MachOParser::Outcome MachOParser::runJob(const fnd::URL& url, std::stop_token stop) {
    const auto lastModified = fileModificationDate(url.path());
    if (!lastModified) {
        removeTask(url);
        return ParseError::unableToGetModificationDate;
    }
    if (stop.stop_requested()) {  // the parser is going away: the file stays unparsed
        removeTask(url);
        return std::nullopt;
    }
    auto info = parseFile(url.path());
    auto record = std::make_shared<const ParseRecord>(ParseRecord{url, std::move(info), *lastModified});
    {
        // Stored and unregistered in one step: a job seen registered has not stored its record yet.
        // Apart, a caller could take the stored record, see the file change, and still find this
        // finished job registered: it would then be handed the old record, and a new parse would
        // not start.
        std::lock_guard lock(mutex_);
        cacheByURL_.set(url, std::move(record));
        tasksByURL_.erase(url);
    }
    return std::nullopt;
}

namespace {

std::shared_ptr<const MachOInfo> infoOf(const std::shared_ptr<const MachOParser::ParseRecord>& record) {
    if (!record || !record->info) return nullptr;
    return std::shared_ptr<const MachOInfo>(record, &*record->info);
}

}  // namespace

std::optional<MachOInfo> MachOParser::machOInfo(const fnd::URL& url) {
    const auto shared = sharedMachOInfo(url);
    if (!shared) return std::nullopt;
    return *shared;
}

std::shared_ptr<const MachOInfo> MachOParser::sharedMachOInfo(const fnd::URL& url) { return collectInfo(url, nullptr); }

std::shared_ptr<const MachOInfo> MachOParser::sharedMachOInfo(const fnd::URL& url,
                                                              const std::optional<fnd::Date>& modified) {
    return collectInfo(url, &modified);
}

std::shared_ptr<const MachOInfo> MachOParser::collectInfo(const fnd::URL& url,
                                                          const std::optional<fnd::Date>* modified) {
    const auto valid = [&](const ParseRecord& record) {
        return modified ? *modified && record.lastModified >= **modified : isValid(record);
    };
    if (const auto cached = cacheByURL_.get(url); cached && valid(**cached)) return infoOf(*cached);
    std::shared_future<Outcome> job;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = tasksByURL_.find(url); found != tasksByURL_.end()) job = found->second;
    }
    if (!job.valid()) {
        // The job may have finished between the cache lookup and this one: it stores the record
        // before it unregisters.
        if (const auto cached = cacheByURL_.get(url); cached && valid(**cached)) return infoOf(*cached);
        return nullptr;
    }
    const Outcome outcome = job.get();  // waits without holding the lock: other calls go on
    if (!outcome) {
        const auto record = cacheByURL_.get(url);
        removeTask(url);
        if (!record) return nullptr;
        return infoOf(*record);
    }
    removeTask(url);
    logger().error("Unable to retrieve macho info for %{public}s: %{public}@", url.path(), description(*outcome));
    return nullptr;
}

std::optional<MachOInfo> MachOParser::parseFile(const std::string& path) {
    const auto file = openRegularFile(path);
    if (!file.valid()) {
        logger().error("Could not open for macho parsing: %{public}s", path);
        return std::nullopt;
    }
    const auto head = readAt(file.get(), 0);
    if (!head || head->size() < 4) return std::nullopt;
    const int fd = file.get();
    return parseHead(
        *head, [fd](std::uint64_t offset) { return readAt(fd, offset); }, path);
}

MachOInfo MachOParser::parseHead(std::string_view head, const SliceReader& readSlice, const std::string& path) {
    const std::uint32_t magic = read32(head, 0, false).value_or(0);
    MachOInfo info;
    info.magicBytes = MachOInfo::magicText(magic);
    switch (magic) {
        case kFatMagicSwapped:
        case kFatMagic:
            info.isMacho = true;
            info.fields = parseFatHeader(head, magic == kFatMagicSwapped, readSlice);
            break;
        case kMagic32:
        case kMagic32Swapped:
            info.isMacho = true;
            info.fields = parseThinHeader(head, magic == kMagic32Swapped, false);
            break;
        case kMagic64:
        case kMagic64Swapped:
            info.isMacho = true;
            info.fields = parseThinHeader(head, magic == kMagic64Swapped, true);
            break;
        default:
            logger().debug("Unrecognized macho magic %{public}s at %{public}s", info.magicBytes, path);
            break;
    }
    return info;
}

std::optional<MachOInfo::Fields> MachOParser::parseThinHeader(std::string_view head, bool byteSwapped, bool is64Bit) {
    const auto header = readThinHeader(head, byteSwapped, is64Bit);
    if (!header) return std::nullopt;
    auto commands = parseLoadCommands(head, header->size, header->commandCount, byteSwapped);
    MachOInfo::Fields fields;
    fields.isFat = false;
    fields.architectures = {architecture(header->cpuType, header->cpuSubtype)};
    fields.fileType = MachOInfo::fileTypeName(header->fileType);
    fields.flags = MachOInfo::flagNames(header->flags);
    fields.loadedDylibs = std::move(commands.dylibs);
    fields.rpaths = std::move(commands.rpaths);
    fields.isEncrypted = commands.isEncrypted;
    fields.minOSVersion = std::move(commands.minOSVersion);
    return fields;
}

std::optional<MachOInfo::Fields> MachOParser::parseFatHeader(std::string_view head, bool byteSwapped,
                                                             const SliceReader& readSlice) {
    const auto count = read32(head, 4, byteSwapped);
    if (!count || *count < 1 || *count > kMaxFatArchitectures) return std::nullopt;

    std::vector<MachOInfo::Architecture> architectures;
    std::optional<SliceResult> held;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint64_t entry = 8 + kFatEntrySize * i;
        if (entry + kFatEntrySize > head.size()) break;
        const std::uint32_t cpuType = *read32(head, entry, byteSwapped);
        const std::uint32_t cpuSubtype = *read32(head, entry + 4, byteSwapped);
        const std::uint64_t offset = *read32(head, entry + 8, byteSwapped);
        architectures.push_back(architecture(cpuType, cpuSubtype));

        // An arm64 slice always wins; x86_64 stands in only while nothing better was read.
        const bool parse = cpuType == kCPUTypeARM64 || (cpuType == kCPUTypeX86_64 && !held);
        if (!parse) continue;
        std::optional<SliceResult> result;
        if (offset < head.size()) {
            result = parseSlice(head.substr(offset));
        } else if (const auto slice = readSlice(offset)) {
            result = parseSlice(*slice);
        }
        if (result) held = std::move(result);
    }
    if (!held) return std::nullopt;

    MachOInfo::Fields fields;
    fields.isFat = true;
    fields.architectures = std::move(architectures);
    fields.fileType = std::move(held->fileType);
    fields.flags = std::move(held->flags);
    fields.loadedDylibs = std::move(held->loadCommands.dylibs);
    fields.rpaths = std::move(held->loadCommands.rpaths);
    fields.isEncrypted = held->loadCommands.isEncrypted;
    fields.minOSVersion = std::move(held->loadCommands.minOSVersion);
    return fields;
}

std::optional<MachOParser::SliceResult> MachOParser::parseSlice(std::string_view slice) {
    const auto magic = read32(slice, 0, false);
    if (!magic || !isThinMagic(*magic)) return std::nullopt;  // a nested universal header is not followed
    const bool byteSwapped = *magic == kMagic32Swapped || *magic == kMagic64Swapped;
    const bool is64Bit = *magic == kMagic64 || *magic == kMagic64Swapped;
    const auto header = readThinHeader(slice, byteSwapped, is64Bit);
    if (!header) return std::nullopt;
    return SliceResult{MachOInfo::fileTypeName(header->fileType), MachOInfo::flagNames(header->flags),
                       parseLoadCommands(slice, header->size, header->commandCount, byteSwapped)};
}

MachOParser::LoadCommandResult MachOParser::parseLoadCommands(std::string_view bytes, std::uint64_t start,
                                                              std::uint32_t count, bool byteSwapped) {
    LoadCommandResult result;
    std::uint64_t offset = start;
    const std::uint32_t examined = std::min(count, kMaxLoadCommands);
    for (std::uint32_t i = 0; i < examined; ++i) {
        if (offset > bytes.size() || bytes.size() - offset < 8) break;
        const std::uint32_t type = *read32(bytes, offset, byteSwapped);
        const std::uint64_t size = *read32(bytes, offset + 4, byteSwapped);
        if (size < 8) break;
        if (offset + size > bytes.size()) break;

        switch (type) {
            case kLoadDylib:
            case kLoadWeakDylib:
            case kReexportDylib:
            case kRpath: {
                const auto stringOffset = read32(bytes, offset + 8, byteSwapped);
                if (!stringOffset) break;
                auto text = commandString(bytes, offset, size, *stringOffset);
                if (!text) break;
                (type == kRpath ? result.rpaths : result.dylibs).push_back(std::move(*text));
                break;
            }
            case kEncryptionInfo:
            case kEncryptionInfo64: {
                const auto cryptID = read32(bytes, offset + 16, byteSwapped);
                if (cryptID && *cryptID != 0) result.isEncrypted = true;
                break;
            }
            case kVersionMinMacOSX:
            case kBuildVersion: {
                const auto version = read32(bytes, offset + (type == kBuildVersion ? 12 : 8), byteSwapped);
                if (version) result.minOSVersion = MachOInfo::versionString(*version);
                break;
            }
            default:
                break;
        }
        offset += size;
    }
    return result;
}

}  // namespace tarvelon::sysext
