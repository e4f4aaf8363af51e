#include "vlib/file/gzip/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/file/io.h"
#include "vlib/file/rewrite.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::gzip {

namespace {

namespace gostd = platform::gostd;
using gostd::Error;
using gostd::Result;

constexpr std::size_t kChunk = 64 * 1024;
// 15 window bits plus 16: gzip framing only, as Go's gzip reader accepts.
constexpr int kGzipWindowBits = 15 + 16;

// Go's texts for what zlib reports about a damaged stream.
Error inflateError(const z_stream& stream, int status) {
    const std::string_view message = stream.msg != nullptr ? stream.msg : "";
    if (status == Z_DATA_ERROR) {
        if (message == "incorrect data check" || message == "incorrect length check") {
            return Error("gzip: invalid checksum");
        }
        if (message.find("header") != std::string_view::npos || message == "unknown compression method") {
            return Error("gzip: invalid header");
        }
        return Error(gostd::Sprintf("flate: corrupt input before offset %d", stream.total_in));
    }
    if (status == Z_MEM_ERROR) return Error("gzip: out of memory");
    return Error(gostd::Sprintf("gzip: %s", message.empty() ? "stream error" : message));
}

// The decompressed content of every member, in order.
class GzipReader : public file::Reader {
public:
    GzipReader(int fd, std::string name) : source_(fd, std::move(name)), input_(kChunk) {}
    ~GzipReader() override {
        if (initialised_) inflateEnd(&stream_);
    }

    // Reads the first header bytes as Go's gzip.NewReader does: an empty file is EOF, a short one
    // unexpected EOF, other bytes than a gzip header "gzip: invalid header".
    Result<void> start() {
        std::size_t have = 0;
        while (have < 10) {
            auto n = source_.Read(input_.data() + have, input_.size() - have);
            if (!n) return gostd::Unexpected(n.error());
            if (*n == 0) break;
            have += *n;
        }
        if (have == 0) return gostd::Unexpected(gostd::ErrEOF());
        if (have < 10) return gostd::Unexpected(gostd::ErrUnexpectedEOF());
        if (input_[0] != '\x1f' || input_[1] != '\x8b' || input_[2] != 8) {
            return gostd::Unexpected(Error("gzip: invalid header"));
        }
        if (inflateInit2(&stream_, kGzipWindowBits) != Z_OK)
            return gostd::Unexpected(inflateError(stream_, Z_MEM_ERROR));
        initialised_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(have);
        return {};
    }

    Result<std::size_t> Read(char* buffer, std::size_t size) override {
        while (!finished_) {
            if (stream_.avail_in == 0 && !inputEnded_) {
                if (auto filled = fill(); !filled) return gostd::Unexpected(filled.error());
            }
            stream_.next_out = reinterpret_cast<Bytef*>(buffer);
            stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
            const uInt before = stream_.avail_out;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t produced = before - stream_.avail_out;
            if (status == Z_STREAM_END) {
                // Another member may follow; only the very end of the file ends the content.
                if (stream_.avail_in == 0 && !inputEnded_) {
                    if (auto filled = fill(); !filled) return gostd::Unexpected(filled.error());
                }
                if (stream_.avail_in == 0 && inputEnded_) {
                    finished_ = true;
                } else {
                    inflateReset(&stream_);
                }
            } else if (status == Z_BUF_ERROR ||
                       (status == Z_OK && produced == 0 && inputEnded_ && stream_.avail_in == 0)) {
                if (inputEnded_ && stream_.avail_in == 0) return gostd::Unexpected(gostd::ErrUnexpectedEOF());
            } else if (status != Z_OK) {
                return gostd::Unexpected(inflateError(stream_, status));
            }
            if (produced > 0) return produced;
        }
        return 0;
    }

    void close() {
        log::Trace("closing gzip reader");
        if (initialised_) inflateEnd(&stream_);
        initialised_ = false;
    }

private:
    Result<void> fill() {
        auto n = source_.Read(input_.data(), input_.size());
        if (!n) return gostd::Unexpected(n.error());
        if (*n == 0) inputEnded_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*n);
        return {};
    }

    file::DescriptorReader source_;
    std::vector<char> input_;
    z_stream stream_{};
    bool initialised_ = false;
    bool inputEnded_ = false;
    bool finished_ = false;
};

// One gzip member at level 9 written to a descriptor.
class GzipWriter : public file::Writer {
public:
    GzipWriter(int fd, std::string name) : sink_(fd, std::move(name)), output_(kChunk) {}
    ~GzipWriter() override {
        if (initialised_) deflateEnd(&stream_);
    }

    Result<void> start() {
        const int status =
            deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
        if (status != Z_OK) return gostd::Unexpected(Error(gostd::Sprintf("gzip: zlib status %d", status)));
        initialised_ = true;
        return {};
    }

    Result<void> Write(std::string_view bytes) override { return deflateInput(bytes, Z_NO_FLUSH); }

    // Finishes the member (the trailer with the checksum).
    Result<void> finish() { return deflateInput({}, Z_FINISH); }

private:
    Result<void> deflateInput(std::string_view bytes, int flush) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        stream_.avail_in = static_cast<uInt>(bytes.size());
        for (;;) {
            stream_.next_out = reinterpret_cast<Bytef*>(output_.data());
            stream_.avail_out = static_cast<uInt>(output_.size());
            const int status = deflate(&stream_, flush);
            if (status == Z_STREAM_ERROR) return gostd::Unexpected(Error("gzip: stream error"));
            const std::size_t produced = output_.size() - stream_.avail_out;
            if (produced > 0) {
                if (auto written = sink_.Write(std::string_view(output_.data(), produced)); !written) {
                    return gostd::Unexpected(written.error());
                }
            }
            if (flush == Z_FINISH ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) {
                return {};
            }
        }
    }

    file::DescriptorWriter sink_;
    std::vector<char> output_;
    z_stream stream_{};
    bool initialised_ = false;
};

}  // namespace

file::ReplaceResult Replace(const std::string& path, std::string_view oldBytes, std::string_view newBytes) {
    file::ReplaceResult result;
    auto opened = file::rewrite::openTarget(path);
    if (!opened) {
        result.error = opened.error();
        return result;
    }
    if (!*opened) return result;
    file::OpenFile& target = **opened;

    log::Trace("constructing gzip reader");
    GzipReader reader(target.fd(), path);
    if (auto started = reader.start(); !started) {
        result.error = gostd::Errorf("unable to construct gzip reader: %w", started.error());
        return result;
    }
    struct ReaderCloser {
        GzipReader& reader;
        ~ReaderCloser() { reader.close(); }
    } closeReader{reader};

    log::Trace("constructing gzip writer");
    GzipWriter writer(target.fd(), path);
    if (auto started = writer.start(); !started) {
        result.error = gostd::Errorf("unable to construct gzip writer: %w", started.error());
        return result;
    }

    auto temporary = file::rewrite::TemporaryFile::create(path);
    if (!temporary) {
        result.error = temporary.error();
        return result;
    }

    log::Debugf("updating %s", temporary->name());
    file::DescriptorWriter plain(temporary->fd(), temporary->name());
    result = file::ReplaceStream(reader, plain, file::rewrite::bufferSizeFor(oldBytes), oldBytes, newBytes);
    if (result.error) {
        result.error = gostd::Errorf("unable to update %s: %w", temporary->name(), *result.error);
        return result;
    }
    // Nothing found: the compressed file stays exactly as it was, and nothing is written to it.
    if (!result.found) return result;

    Result<void> step = file::rewrite::rewind(temporary->fd(), temporary->name());
    if (step) step = file::rewrite::rewind(target.fd(), path);
    if (step) step = file::rewrite::empty(target.fd(), path);
    if (!step) {
        result.error = step.error();
        return result;
    }
    log::Debugf("updating %s", path);
    file::DescriptorReader copy(temporary->fd(), temporary->name());
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto n = copy.Read(buffer.data(), buffer.size());
        if (!n) {
            result.error = gostd::Errorf("unable to update %s: %w", path, n.error());
            break;
        }
        if (*n == 0) break;
        if (auto written = writer.Write(std::string_view(buffer.data(), *n)); !written) {
            result.error = gostd::Errorf("unable to update %s: %w", path, written.error());
            break;
        }
    }
    log::Trace("closing gzip writer");
    if (auto finished = writer.finish(); !finished) {
        log::Warnf("unable to close gzip writer: %v", finished.error());
        // The file now ends without its trailer: a failure, so that Redact does not call it done.
        if (!result.error) result.error = gostd::Errorf("unable to update %s: %w", path, finished.error());
    }
    return result;
}

platform::gostd::Result<void> Redact(const std::string& path, std::string_view secret) {
    return file::rewrite::redact(path, Replace(path, secret, file::kRedacted));
}

}  // namespace tarvelon::vlib::gzip
