#pragma once

// A ZIP archive written front to back into any byte sink, one entry at a time, without seeking:
// each entry is a local header, the Deflate stream and a data descriptor with its CRC and sizes;
// `Close` writes the central directory. Entries carry zero date and time fields. Output goes
// through a 4,096-byte buffer, so a sink counting what it receives sees the compressed bytes as
// they leave the buffer (up to 4,096 bytes, plus what the compressor holds back, lag behind).
//
//   ZipStreamWriter zip(sink);
//   zip.CreateEntry("Users/a/b.txt"); zip.Write(bytes); ...; zip.Close();
//
// Archives stay within the classic format: an entry or archive of 4 GiB or more, or more than
// 65,535 entries, fails instead of writing a damaged archive.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/file/io.h"

namespace tarvelon::agent {

namespace gostd = platform::gostd;

// Collects into a string it does not own.
class StringWriter final : public vlib::file::Writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    gostd::Result<void> Write(std::string_view bytes) override {
        out_.append(bytes);
        return {};
    }

private:
    std::string& out_;
};

// Go's bufio.Writer: small writes gather in the buffer; a write that finds it empty and is at
// least as large goes straight through.
class BufferedWriter final : public vlib::file::Writer {
public:
    BufferedWriter(vlib::file::Writer& out, std::size_t size) : out_(out), size_(size) { buffer_.reserve(size); }
    gostd::Result<void> Write(std::string_view bytes) override;
    gostd::Result<void> Flush();

private:
    vlib::file::Writer& out_;
    std::size_t size_;
    std::string buffer_;
};

class ZipStreamWriter {
public:
    // `level` as zlib's (Z_DEFAULT_COMPRESSION is level 6).
    explicit ZipStreamWriter(vlib::file::Writer& out, int level = Z_DEFAULT_COMPRESSION);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

    // Ends the entry before it and starts a Deflate entry under `name`.
    gostd::Result<void> CreateEntry(std::string name);
    // Appends to the current entry.
    gostd::Result<void> Write(std::string_view bytes);
    // Ends the last entry, writes the central directory and flushes. Nothing may follow.
    gostd::Result<void> Close();

private:
    struct Entry {
        std::string name;
        std::uint16_t flags = 0;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t uncompressed = 0;
        std::uint64_t offset = 0;
    };

    gostd::Result<void> emit(std::string_view bytes);
    gostd::Result<void> deflateInto(std::string_view input, int flush);
    gostd::Result<void> finishEntry();

    BufferedWriter out_;
    z_stream stream_{};
    bool streamReady_ = false;
    bool inEntry_ = false;
    bool closed_ = false;
    std::uint64_t written_ = 0;
    std::vector<Entry> entries_;
    std::string chunk_;
};

}  // namespace tarvelon::agent
