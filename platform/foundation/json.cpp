#include "platform/foundation/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/foundation/base64.h"
#include "platform/foundation/json_escape.h"
#include "platform/foundation/utf8.h"

namespace tarvelon::platform::foundation {

namespace {

// As deep as the platform's JSON reader goes. The parser itself is iterative, but the tree it
// builds is freed and written recursively, so unbounded nesting would exhaust the stack.
constexpr std::size_t kMaximumDepth = 512;

// Builds the tree straight from nlohmann's SAX events, keeping key order and repeated keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return add(Value()); }
    bool boolean(bool v) override { return add(Value(v)); }
    bool number_integer(number_integer_t v) override { return add(Value(static_cast<long long>(v))); }
    bool number_unsigned(number_unsigned_t v) override { return add(Value(static_cast<unsigned long long>(v))); }
    bool number_float(number_float_t v, const string_t&) override { return add(Value(v)); }
    bool string(string_t& v) override { return add(Value(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (tooDeep()) return false;
        stack_.push_back(Value::object());
        return true;
    }
    bool key(string_t& key) override {
        keys_.push_back(std::move(key));
        return true;
    }
    bool end_object() override { return finishContainer(); }
    bool start_array(std::size_t) override {
        if (tooDeep()) return false;
        stack_.push_back(Value::array());
        return true;
    }
    bool end_array() override { return finishContainer(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    Value take() { return std::move(result_); }
    const std::string& error() const { return error_; }

private:
    bool tooDeep() {
        if (stack_.size() < kMaximumDepth) return false;
        error_ = "Too many nested arrays or dictionaries.";
        return true;
    }
    bool add(Value v) {
        if (stack_.empty()) {
            result_ = std::move(v);
        } else if (stack_.back().isArray()) {
            stack_.back().asArray().push_back(std::move(v));
        } else {
            stack_.back().set(std::move(keys_.back()), std::move(v));
            keys_.pop_back();
        }
        return true;
    }
    bool finishContainer() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        return add(std::move(done));
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value result_;
    std::string error_;
};

void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) throw EncodingError("Unable to encode a non-finite number in JSON.");
    if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
        out += std::to_string(static_cast<long long>(v));
        if (v == 0 && std::signbit(v)) out.insert(out.size() - 1, "-");
        return;
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, result.ptr);
}

// Gathers a string's pieces in a buffer of its own and hands them to the output string a few
// hundred bytes at a time.
class StringSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    ~StringSink() { flush(); }
    StringSink(const StringSink&) = delete;
    StringSink& operator=(const StringSink&) = delete;

    char* reserve(std::size_t size) {
        if (used_ + size > sizeof buffer_) flush();
        return buffer_ + used_;
    }
    void commit(std::size_t size) { used_ += size; }
    void put(const char* bytes, std::size_t size) {
        if (size > sizeof buffer_ / 2) {
            flush();
            out_.append(bytes, size);
            return;
        }
        std::memcpy(reserve(size), bytes, size);
        used_ += size;
    }
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

private:
    std::string& out_;
    char buffer_[512];
    std::size_t used_ = 0;
};

void appendString(std::string& out, std::string_view s, bool escapeSlashes) {
    StringSink sink(out);
    json_escape::writeString(sink, s, escapeSlashes);
}

void newline(std::string& out, const JSONWriteOptions& options, int depth) {
    if (!options.prettyPrinted) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write(std::string& out, const Value& v, const JSONWriteOptions& options, int depth) {
    switch (v.kind()) {
        case Value::Kind::null:
            out += "null";
            break;
        case Value::Kind::boolean:
            out += v.asBool() ? "true" : "false";
            break;
        case Value::Kind::integer:
            out += std::to_string(v.asInteger());
            break;
        case Value::Kind::unsignedInteger:
            out += std::to_string(v.asUnsignedInteger());
            break;
        case Value::Kind::real:
            appendNumber(out, v.asReal());
            break;
        case Value::Kind::date:
            appendNumber(out, v.asDate().timeIntervalSinceReferenceDate);
            break;
        case Value::Kind::string:
            appendString(out, v.asString(), options.escapeSlashes);
            break;
        case Value::Kind::data: {
            const auto& d = v.asData();
            appendString(out, base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
                         options.escapeSlashes);
            break;
        }
        case Value::Kind::array: {
            const auto& items = v.asArray();
            out += '[';
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ',';
                newline(out, options, depth + 1);
                write(out, items[i], options, depth + 1);
            }
            if (!items.empty()) newline(out, options, depth);
            out += ']';
            break;
        }
        case Value::Kind::object: {
            std::vector<const Value::Member*> members;
            members.reserve(v.asObject().size());
            for (const auto& m : v.asObject()) members.push_back(&m);
            if (options.sortedKeys) {
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto* a, const auto* b) { return a->first < b->first; });
            }
            out += '{';
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ',';
                newline(out, options, depth + 1);
                appendString(out, members[i]->first, options.escapeSlashes);
                out += options.prettyPrinted ? " : " : ":";
                write(out, members[i]->second, options, depth + 1);
            }
            if (!members.empty()) newline(out, options, depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

Value parseJSON(std::string_view text) {
    TreeBuilder builder;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data was not valid JSON. " + builder.error());
    }
    return builder.take();
}

std::string writeJSON(const Value& value, const JSONWriteOptions& options) {
    std::string out;
    write(out, value, options, 0);
    return out;
}

void appendJSONString(std::string& out, std::string_view text, bool escapeSlashes) {
    appendString(out, text, escapeSlashes);
}

void appendJSONNumber(std::string& out, double value) { appendNumber(out, value); }

bool isPlainJSONText(std::string_view text, bool escapeSlashes) { return json_escape::isPlain(text, escapeSlashes); }

}  // namespace tarvelon::platform::foundation
