#include "platform/foundation/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/foundation/base64.h"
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

// How each ASCII byte is written inside a string: as it is, escaped, or (the slash) escaped only
// when the document asks for it.
enum class ASCIIClass : std::uint8_t { plain, escaped, slash };

constexpr std::array<ASCIIClass, 128> kASCIIClasses = [] {
    std::array<ASCIIClass, 128> classes{};
    for (std::size_t c = 0; c < 0x20; ++c) classes[c] = ASCIIClass::escaped;
    classes['"'] = ASCIIClass::escaped;
    classes['\\'] = ASCIIClass::escaped;
    classes['/'] = ASCIIClass::slash;
    return classes;
}();

// Whether none of the eight bytes of `word` needs more than copying: no byte at or above 0x80,
// below 0x20, a quote, a backslash, or (when slashes are escaped) a slash.
bool isPlainWord(std::uint64_t word, bool escapeSlashes) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto anyZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    std::uint64_t special = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                            anyZeroByte(word ^ (kOnes * '"')) | anyZeroByte(word ^ (kOnes * '\\'));
    if (escapeSlashes) special |= anyZeroByte(word ^ (kOnes * '/'));
    return special == 0;
}

void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '/':
            out += "\\/";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            static constexpr char kDigits[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0x0F]};
            out.append(escape, sizeof escape);
        }
    }
}

// Appends runs of bytes that need no escaping in one go: the scan looks for the next byte that
// does (eight bytes at a time while none does), and copies everything before it at once.
void appendString(std::string& out, std::string_view s, bool escapeSlashes) {
    out += '"';
    const char* const data = s.data();
    const std::size_t size = s.size();
    std::size_t run = 0;  // the first byte not yet appended
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            if (isPlainWord(word, escapeSlashes)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            const ASCIIClass kind = kASCIIClasses[c];
            if (kind == ASCIIClass::plain || (kind == ASCIIClass::slash && !escapeSlashes)) {
                ++i;
                continue;
            }
            out.append(data + run, i - run);
            appendEscaped(out, c);
            run = ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(s, i);
        if (length != 0) {
            i += length;
            continue;
        }
        out.append(data + run, i - run);
        out += "\xEF\xBF\xBD";
        run = ++i;
    }
    out.append(data + run, size - run);
    out += '"';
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

}  // namespace tarvelon::platform::foundation
