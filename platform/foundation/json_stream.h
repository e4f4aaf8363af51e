#pragma once

// A streaming JSON writer for records written in a fixed key order: no tree is built, members go
// straight into one output string. Strings are escaped as `writeJSON` escapes them; ill-formed
// UTF-8 is replaced, never refused, so writing never throws for bad text.
//
// Export batches are millions of short pieces, so pieces are gathered in a buffer of the writer's
// own and handed to the output string in blocks: the output is complete whenever a top-level value
// is (and when the writer goes, or is flushed).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelon::platform::foundation {

class JSONStreamWriter {
public:
    explicit JSONStreamWriter(std::string& out, bool escapeSlashes = true) : out_(out), escapeSlashes_(escapeSlashes) {}
    ~JSONStreamWriter() { flush(); }
    JSONStreamWriter(const JSONStreamWriter&) = delete;
    JSONStreamWriter& operator=(const JSONStreamWriter&) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the next member of the open object.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A real number as `writeJSON` writes it; NaN and infinity throw EncodingError before anything
    // is written.
    void number(double value);

    // key() followed by the value.
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void memberInteger(std::string_view name, std::int64_t value) {
        key(name);
        integer(value);
    }
    void memberBool(std::string_view name, bool value) {
        key(name);
        boolean(value);
    }
    void memberNumber(std::string_view name, double value) {
        key(name);
        number(value);
    }

    // Appends a member written earlier by a writer of the same settings (its key and value), as the
    // next member of the open object.
    void writtenMember(std::string_view member);

    // Hands what is gathered to the output string.
    void flush();

    bool escapesSlashes() const { return escapeSlashes_; }
    std::string& output() {
        flush();
        return out_;
    }

    // For the string escaper: room for at least `size` more bytes in the buffer, then how many were
    // written there; `put` copies bytes of any length.
    char* reserve(std::size_t size) {
        if (used_ + size > sizeof buffer_) flush();
        return buffer_ + used_;
    }
    void commit(std::size_t size) { used_ += size; }
    void put(const char* bytes, std::size_t size);

private:
    // A comma when the open container has an element before this one (never after a key); marks
    // the container as having one.
    void separate();
    // After a value: the output is handed over once a top-level value is complete.
    void valueDone() {
        if (depth_ == 0) flush();
    }
    void open(char bracket);
    void close(char bracket);
    void putChar(char c) {
        *reserve(1) = c;
        ++used_;
    }

    std::string& out_;
    bool escapeSlashes_;
    bool afterKey_ = false;
    // Open containers: the innermost 64 as bits of `first_` (1: no element written yet), deeper ones
    // in `deeper_`.
    std::uint64_t first_ = 0;
    std::size_t depth_ = 0;
    std::vector<unsigned char> deeper_;
    char buffer_[2048];
    std::size_t used_ = 0;
};

}  // namespace tarvelon::platform::foundation
