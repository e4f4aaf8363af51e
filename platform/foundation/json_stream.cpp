#include "platform/foundation/json_stream.h"

#include <charconv>

#include "platform/foundation/json.h"

namespace tarvelon::platform::foundation {

void JSONStreamWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void JSONStreamWriter::beginObject() {
    beforeValue();
    out_ += '{';
    first_.push_back(true);
}

void JSONStreamWriter::endObject() {
    out_ += '}';
    first_.pop_back();
}

void JSONStreamWriter::beginArray() {
    beforeValue();
    out_ += '[';
    first_.push_back(true);
}

void JSONStreamWriter::endArray() {
    out_ += ']';
    first_.pop_back();
}

void JSONStreamWriter::key(std::string_view name) {
    beforeValue();
    appendJSONString(out_, name, escapeSlashes_);
    out_ += ':';
    afterKey_ = true;
}

void JSONStreamWriter::string(std::string_view text) {
    beforeValue();
    appendJSONString(out_, text, escapeSlashes_);
}

void JSONStreamWriter::integer(std::int64_t value) {
    beforeValue();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JSONStreamWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void JSONStreamWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void JSONStreamWriter::number(double value) {
    std::string text;
    appendJSONNumber(text, value);
    beforeValue();
    out_ += text;
}

void JSONStreamWriter::null() {
    beforeValue();
    out_ += "null";
}

}  // namespace tarvelon::platform::foundation
