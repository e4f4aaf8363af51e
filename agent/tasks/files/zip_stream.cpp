#include "agent/tasks/files/zip_stream.h"

#include <limits>

#include "platform/gostd/quote.h"

namespace tarvelon::agent {

using gostd::Error;
using gostd::Result;

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentral = 0x06054b50;
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersion20;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUTF8 = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint32_t kRegularFileMode = 0100644;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kChunk = 64 * 1024;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
}

// Non-ASCII names that are valid UTF-8 are marked as such, so readers do not take them as CP437.
bool needsUTF8Flag(std::string_view name) {
    bool nonASCII = false;
    while (!name.empty()) {
        const auto decoded = gostd::decodeRune(name);
        if (decoded.rune == gostd::kRuneError && decoded.width == 1) return false;
        if (decoded.rune >= 0x80) nonASCII = true;
        name.remove_prefix(decoded.width);
    }
    return nonASCII;
}

}  // namespace

Result<void> BufferedWriter::Write(std::string_view bytes) {
    if (buffer_.empty() && bytes.size() >= size_) return out_.Write(bytes);
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), size_ - buffer_.size());
        buffer_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (buffer_.size() == size_) {
            if (auto flushed = Flush(); !flushed) return flushed;
            if (bytes.size() >= size_) return out_.Write(bytes);
        }
    }
    return {};
}

Result<void> BufferedWriter::Flush() {
    if (buffer_.empty()) return {};
    auto written = out_.Write(buffer_);
    buffer_.clear();
    return written;
}

ZipStreamWriter::ZipStreamWriter(vlib::file::Writer& out, int level) : out_(out, 4096), chunk_(kChunk, '\0') {
    streamReady_ = ::deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

ZipStreamWriter::~ZipStreamWriter() {
    if (streamReady_) ::deflateEnd(&stream_);
}

Result<void> ZipStreamWriter::emit(std::string_view bytes) {
    auto written = out_.Write(bytes);
    if (written) written_ += bytes.size();
    return written;
}

Result<void> ZipStreamWriter::deflateInto(std::string_view input, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    Entry& entry = entries_.back();
    for (;;) {
        stream_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
        stream_.avail_out = static_cast<uInt>(chunk_.size());
        const int status = ::deflate(&stream_, flush);
        if (status == Z_STREAM_ERROR) return gostd::Unexpected(Error("zip: compression failed"));
        const std::size_t produced = chunk_.size() - stream_.avail_out;
        if (produced > 0) {
            if (auto written = emit(std::string_view(chunk_.data(), produced)); !written) return written;
            entry.compressed += produced;
        }
        if (flush == Z_FINISH ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
    }
    return {};
}

Result<void> ZipStreamWriter::CreateEntry(std::string name) {
    if (closed_) return gostd::Unexpected(Error("zip: write to closed archive"));
    if (!streamReady_) return gostd::Unexpected(Error("zip: compressor unavailable"));
    if (auto finished = finishEntry(); !finished) return finished;
    if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
        return gostd::Unexpected(Error("zip: FileHeader.Name too long"));
    }
    if (entries_.size() >= std::numeric_limits<std::uint16_t>::max()) {
        return gostd::Unexpected(Error("zip: too many entries"));
    }
    Entry entry;
    entry.name = std::move(name);
    entry.flags = kFlagDataDescriptor | (needsUTF8Flag(entry.name) ? kFlagUTF8 : 0);
    entry.offset = written_;
    std::string header;
    header.reserve(30 + entry.name.size());
    put32(header, kLocalHeader);
    put16(header, kVersion20);
    put16(header, entry.flags);
    put16(header, kDeflate);
    put16(header, 0);  // time
    put16(header, 0);  // date
    put32(header, 0);  // CRC, compressed and uncompressed sizes follow in the data descriptor
    put32(header, 0);
    put32(header, 0);
    put16(header, static_cast<std::uint16_t>(entry.name.size()));
    put16(header, 0);
    header += entry.name;
    entries_.push_back(std::move(entry));
    inEntry_ = true;
    ::deflateReset(&stream_);
    return emit(header);
}

Result<void> ZipStreamWriter::Write(std::string_view bytes) {
    if (closed_ || !inEntry_) return gostd::Unexpected(Error("zip: write to closed file"));
    Entry& entry = entries_.back();
    // zlib counts in 32 bits: feed large buffers in slices.
    while (!bytes.empty()) {
        const std::string_view slice = bytes.substr(0, std::size_t{1} << 30);
        entry.crc = static_cast<std::uint32_t>(
            ::crc32(entry.crc, reinterpret_cast<const Bytef*>(slice.data()), static_cast<uInt>(slice.size())));
        entry.uncompressed += slice.size();
        if (auto deflated = deflateInto(slice, Z_NO_FLUSH); !deflated) return deflated;
        bytes.remove_prefix(slice.size());
    }
    if (entry.uncompressed >= kMax32 || entry.compressed >= kMax32) {
        return gostd::Unexpected(Error("zip: entry too large"));
    }
    return {};
}

Result<void> ZipStreamWriter::finishEntry() {
    if (!inEntry_) return {};
    inEntry_ = false;
    if (auto deflated = deflateInto({}, Z_FINISH); !deflated) return deflated;
    const Entry& entry = entries_.back();
    if (entry.uncompressed >= kMax32 || entry.compressed >= kMax32) {
        return gostd::Unexpected(Error("zip: entry too large"));
    }
    std::string descriptor;
    put32(descriptor, kDataDescriptor);
    put32(descriptor, entry.crc);
    put32(descriptor, static_cast<std::uint32_t>(entry.compressed));
    put32(descriptor, static_cast<std::uint32_t>(entry.uncompressed));
    return emit(descriptor);
}

Result<void> ZipStreamWriter::Close() {
    if (closed_) return gostd::Unexpected(Error("zip: writer closed twice"));
    if (auto finished = finishEntry(); !finished) return finished;
    closed_ = true;
    const std::uint64_t start = written_;
    std::string directory;
    for (const Entry& entry : entries_) {
        if (entry.offset >= kMax32) return gostd::Unexpected(Error("zip: archive too large"));
        put32(directory, kCentralHeader);
        put16(directory, kMadeByUnix);
        put16(directory, kVersion20);
        put16(directory, entry.flags);
        put16(directory, kDeflate);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, entry.crc);
        put32(directory, static_cast<std::uint32_t>(entry.compressed));
        put32(directory, static_cast<std::uint32_t>(entry.uncompressed));
        put16(directory, static_cast<std::uint16_t>(entry.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, kRegularFileMode << 16);
        put32(directory, static_cast<std::uint32_t>(entry.offset));
        directory += entry.name;
    }
    const std::size_t directorySize = directory.size();
    if (start + directorySize >= kMax32) return gostd::Unexpected(Error("zip: archive too large"));
    put32(directory, kEndOfCentral);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, static_cast<std::uint16_t>(entries_.size()));
    put16(directory, static_cast<std::uint16_t>(entries_.size()));
    put32(directory, static_cast<std::uint32_t>(directorySize));
    put32(directory, static_cast<std::uint32_t>(start));
    put16(directory, 0);
    if (auto written = emit(directory); !written) return written;
    return out_.Flush();
}

}  // namespace tarvelon::agent
