#include "platform/foundation/json_stream.h"

#include <charconv>
#include <cstring>

#include "platform/foundation/json.h"
#include "platform/foundation/json_escape.h"

namespace tarvelon::platform::foundation {

void JSONStreamWriter::flush() {
    if (used_ == 0) return;
    out_.append(buffer_, used_);
    used_ = 0;
}

void JSONStreamWriter::put(const char* bytes, std::size_t size) {
    if (size > sizeof buffer_ / 2) {
        flush();
        out_.append(bytes, size);
        return;
    }
    std::memcpy(reserve(size), bytes, size);
    used_ += size;
}

void JSONStreamWriter::separateDeep() {
    if (depth_ == 0) return;
    const bool first = deeper_.back() != 0;
    deeper_.back() = 0;
    if (!first) putChar(',');
}

void JSONStreamWriter::open(char bracket) {
    separate();
    putChar(bracket);
    ++depth_;
    if (depth_ > 64) {
        deeper_.push_back(1);
    } else {
        first_ |= std::uint64_t{1} << (depth_ - 1);
    }
}

void JSONStreamWriter::close(char bracket) {
    putChar(bracket);
    if (depth_ > 64) deeper_.pop_back();
    if (depth_ > 0) --depth_;
    valueDone();
}

void JSONStreamWriter::beginObject() { open('{'); }
void JSONStreamWriter::endObject() { close('}'); }
void JSONStreamWriter::beginArray() { open('['); }
void JSONStreamWriter::endArray() { close(']'); }

void JSONStreamWriter::runtimeKey(std::string_view name) {
    separate();
    if (name.size() <= 64 && json_escape::isPlain(name, escapeSlashes_)) {
        char* at = reserve(name.size() + 3);
        at[0] = '"';
        std::memcpy(at + 1, name.data(), name.size());
        at[name.size() + 1] = '"';
        at[name.size() + 2] = ':';
        used_ += name.size() + 3;
    } else {
        json_escape::writeString(*this, name, escapeSlashes_);
        putChar(':');
    }
    afterKey_ = true;
}

void JSONStreamWriter::string(std::string_view text) {
    separate();
    json_escape::writeString(*this, text, escapeSlashes_);
    valueDone();
}

void JSONStreamWriter::writtenMember(std::string_view member) {
    separate();
    put(member.data(), member.size());
}

void JSONStreamWriter::integer(std::int64_t value) {
    separate();
    char* at = reserve(24);
    used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
    valueDone();
}

void JSONStreamWriter::unsignedInteger(std::uint64_t value) {
    separate();
    char* at = reserve(24);
    used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
    valueDone();
}

void JSONStreamWriter::boolean(bool value) {
    separate();
    const std::string_view text = value ? "true" : "false";
    put(text.data(), text.size());
    valueDone();
}

void JSONStreamWriter::number(double value) {
    std::string text;
    appendJSONNumber(text, value);
    separate();
    put(text.data(), text.size());
    valueDone();
}

void JSONStreamWriter::null() {
    separate();
    put("null", 4);
    valueDone();
}

}  // namespace tarvelon::platform::foundation
