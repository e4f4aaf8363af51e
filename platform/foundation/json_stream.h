#pragma once

// A streaming JSON writer for records written in a fixed key order: no tree is built, members go
// straight into one output string. Strings are escaped as `writeJSON` escapes them; ill-formed
// UTF-8 is replaced, never refused, so writing never throws for bad text.
//
// Export batches are millions of short pieces, so pieces are gathered in a buffer of the writer's
// own and handed to the output string in blocks: the output is complete whenever a top-level value
// is (and when the writer goes, or is flushed).

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarvelon::platform::foundation {

// A member key written in the code: checked when the code is compiled to need no escaping (plain
// printable ASCII, no quote, backslash or slash), so the writer copies it as it is.
class JSONKey {
public:
    template <std::size_t N>
    consteval JSONKey(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: literals convert
        for (std::size_t i = 0; i + 1 < N; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '/') throw "a key literal that needs escaping";
        }
    }
    constexpr std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// A key known only when running (a map's key, a name passed along): escaped as any string is.
template <class Text>
concept RuntimeKey = std::convertible_to<const Text&, std::string_view> && !std::is_array_v<Text>;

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
    void key(JSONKey name) {
        separate();
        const std::string_view text = name.text();
        char* at = reserve(text.size() + 3);
        at[0] = '"';
        std::memcpy(at + 1, text.data(), text.size());
        at[text.size() + 1] = '"';
        at[text.size() + 2] = ':';
        used_ += text.size() + 3;
        afterKey_ = true;
    }
    template <RuntimeKey Name>
    void key(const Name& name) {
        runtimeKey(std::string_view(name));
    }

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A real number as `writeJSON` writes it; NaN and infinity throw EncodingError before anything
    // is written.
    void number(double value);

    // key() followed by the value.
    void member(JSONKey name, std::string_view text) {
        key(name);
        string(text);
    }
    template <RuntimeKey Name>
    void member(const Name& name, std::string_view text) {
        key(name);
        string(text);
    }
    void memberInteger(JSONKey name, std::int64_t value) {
        key(name);
        integer(value);
    }
    template <RuntimeKey Name>
    void memberInteger(const Name& name, std::int64_t value) {
        key(name);
        integer(value);
    }
    void memberBool(JSONKey name, bool value) {
        key(name);
        boolean(value);
    }
    template <RuntimeKey Name>
    void memberBool(const Name& name, bool value) {
        key(name);
        boolean(value);
    }
    void memberNumber(JSONKey name, double value) {
        key(name);
        number(value);
    }
    template <RuntimeKey Name>
    void memberNumber(const Name& name, double value) {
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
    void runtimeKey(std::string_view name);
    // A comma when the open container has an element before this one (never after a key); marks
    // the container as having one.
    void separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (depth_ == 0 || depth_ > 64) {
            separateDeep();
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
        const bool first = (first_ & bit) != 0;
        first_ &= ~bit;
        if (!first) putChar(',');
    }
    void separateDeep();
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
