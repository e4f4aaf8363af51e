#include "vlib/file/json/encoding.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>

#include "platform/gostd/format.h"
#include "platform/gostd/quote.h"

namespace tarvelon::vlib::json {

namespace {

// Go's limit on nested arrays and objects.
constexpr std::size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Go's quoteChar: the byte as a rune in single quotes, with Go's escapes.
std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string rune;
    gostd::appendRune(rune, static_cast<unsigned char>(c));
    const std::string quoted = gostd::Quote(rune);
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

Error syntaxError(char c, std::string_view context) {
    return Error("invalid character " + quoteChar(c) + " " + std::string(context));
}

Error endOfInput() { return Error("unexpected end of JSON input"); }

// Scans one string starting at the quote; `i` ends after the closing quote.
std::optional<Error> scanString(std::string_view s, std::size_t& i) {
    ++i;
    for (;;) {
        if (i >= s.size()) return endOfInput();
        const char c = s[i];
        if (c == '"') {
            ++i;
            return std::nullopt;
        }
        if (c == '\\') {
            if (++i >= s.size()) return endOfInput();
            const char e = s[i];
            if (e == 'u') {
                ++i;
                for (int k = 0; k < 4; ++k, ++i) {
                    if (i >= s.size()) return endOfInput();
                    if (!isHex(s[i])) return syntaxError(s[i], "in \\u hexadecimal character escape");
                }
                continue;
            }
            if (std::string_view("bfnrt\\/\"").find(e) == std::string_view::npos) {
                return syntaxError(e, "in string escape code");
            }
            ++i;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) return syntaxError(c, "in string literal");
        ++i;
    }
}

std::optional<Error> scanNumber(std::string_view s, std::size_t& i) {
    if (s[i] == '-') {
        if (++i >= s.size()) return endOfInput();
        if (!isDigit(s[i])) return syntaxError(s[i], "in numeric literal");
    }
    if (s[i] == '0') {
        ++i;
    } else {
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        if (++i >= s.size()) return endOfInput();
        if (!isDigit(s[i])) return syntaxError(s[i], "after decimal point in numeric literal");
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        if (++i >= s.size()) return endOfInput();
        if (s[i] == '+' || s[i] == '-') {
            if (++i >= s.size()) return endOfInput();
        }
        if (!isDigit(s[i])) return syntaxError(s[i], "in exponent of numeric literal");
        while (i < s.size() && isDigit(s[i])) ++i;
    }
    return std::nullopt;
}

std::optional<Error> scanLiteral(std::string_view s, std::size_t& i, std::string_view word) {
    ++i;
    for (std::size_t k = 1; k < word.size(); ++k, ++i) {
        if (i >= s.size()) return endOfInput();
        if (s[i] != word[k]) {
            return syntaxError(s[i], "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
        }
    }
    return std::nullopt;
}

// Appends Go's escaped form of a string's content.
void appendEscaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&] { out.append(text.substr(start, i - start)); };
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            flush();
            switch (b) {
                case '"':
                case '\\':
                    out += '\\';
                    out += static_cast<char>(b);
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
            }
            start = ++i;
            continue;
        }
        const auto decoded = gostd::decodeRune(text.substr(i));
        if (decoded.rune == gostd::kRuneError && decoded.width == 1) {
            flush();
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
            flush();
            out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
            i += decoded.width;
            start = i;
            continue;
        }
        i += decoded.width;
    }
    flush();
}

std::uint32_t hex4(std::string_view s) {
    std::uint32_t value = 0;
    for (const char c : s.substr(0, 4)) {
        value <<= 4;
        if (isDigit(c)) {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        }
    }
    return value;
}

Value numberValue(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t signedValue = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), signedValue);
        if (error == std::errc() && end == text.data() + text.size()) return Value(signedValue);
        std::uint64_t unsignedValue = 0;
        auto [end2, error2] = std::from_chars(text.data(), text.data() + text.size(), unsignedValue);
        if (error2 == std::errc() && end2 == text.data() + text.size()) return Value(unsignedValue);
    }
    return Value(detail::parseFloat(text, 64).value_or(text.front() == '-' ? -HUGE_VAL : HUGE_VAL));
}

locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<Error> checkValid(std::string_view s) {
    enum class State {
        value,
        arrayValueOrEnd,
        objectKeyOrEnd,
        objectKey,
        colon,
        afterObjectValue,
        afterArrayValue,
        end
    };
    std::vector<char> stack;
    std::size_t i = 0;
    State state = State::value;
    auto afterValue = [&] {
        if (stack.empty()) return State::end;
        return stack.back() == '{' ? State::afterObjectValue : State::afterArrayValue;
    };
    for (;;) {
        while (i < s.size() && isSpace(s[i])) ++i;
        if (i >= s.size()) {
            if (state == State::end) return std::nullopt;
            return endOfInput();
        }
        const char c = s[i];
        switch (state) {
            case State::end:
                return syntaxError(c, "after top-level value");
            case State::colon:
                if (c != ':') return syntaxError(c, "after object key");
                ++i;
                state = State::value;
                continue;
            case State::afterObjectValue:
                if (c == ',') {
                    ++i;
                    state = State::objectKey;
                    continue;
                }
                if (c != '}') return syntaxError(c, "after object key:value pair");
                ++i;
                stack.pop_back();
                state = afterValue();
                continue;
            case State::afterArrayValue:
                if (c == ',') {
                    ++i;
                    state = State::value;
                    continue;
                }
                if (c != ']') return syntaxError(c, "after array element");
                ++i;
                stack.pop_back();
                state = afterValue();
                continue;
            case State::objectKeyOrEnd:
                if (c == '}') {
                    ++i;
                    stack.pop_back();
                    state = afterValue();
                    continue;
                }
                [[fallthrough]];
            case State::objectKey:
                if (c != '"') return syntaxError(c, "looking for beginning of object key string");
                if (auto error = scanString(s, i)) return error;
                state = State::colon;
                continue;
            case State::arrayValueOrEnd:
                if (c == ']') {
                    ++i;
                    stack.pop_back();
                    state = afterValue();
                    continue;
                }
                [[fallthrough]];
            case State::value:
                break;
        }
        std::optional<Error> error;
        if (c == '{' || c == '[') {
            stack.push_back(c);
            if (stack.size() > kMaxDepth) return syntaxError(c, "exceeded max depth");
            ++i;
            state = c == '{' ? State::objectKeyOrEnd : State::arrayValueOrEnd;
            continue;
        }
        if (c == '"') {
            error = scanString(s, i);
        } else if (c == '-' || isDigit(c)) {
            error = scanNumber(s, i);
        } else if (c == 't') {
            error = scanLiteral(s, i, "true");
        } else if (c == 'f') {
            error = scanLiteral(s, i, "false");
        } else if (c == 'n') {
            error = scanLiteral(s, i, "null");
        } else {
            return syntaxError(c, "looking for beginning of value");
        }
        if (error) return error;
        state = afterValue();
    }
}

// ---------------------------------------------------------------------------------------------
// Encoder

Encoder::Encoder(bool indented, std::string_view prefix, std::string_view indent)
    : indented_(indented), prefix_(prefix), indent_(indent) {}

void Encoder::newline(std::size_t depth) {
    out_ += '\n';
    out_ += prefix_;
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
}

void Encoder::separate() {
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (indented_) newline(first_.size());
}

void Encoder::beginObject() {
    out_ += '{';
    first_.push_back(true);
}

void Encoder::key(std::string_view name) {
    separate();
    writeString(name);
    out_ += indented_ ? ": " : ":";
}

void Encoder::endObject() {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty && indented_) newline(first_.size());
    out_ += '}';
}

void Encoder::beginArray() {
    out_ += '[';
    first_.push_back(true);
}

void Encoder::element() { separate(); }

void Encoder::endArray() {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty && indented_) newline(first_.size());
    out_ += ']';
}

void Encoder::writeString(std::string_view text) {
    out_ += '"';
    appendEscaped(out_, text);
    out_ += '"';
}

void Encoder::writeBool(bool value) { out_ += value ? "true" : "false"; }
void Encoder::writeNull() { out_ += "null"; }
void Encoder::writeInt(std::int64_t value) { out_ += std::to_string(value); }
void Encoder::writeUint(std::uint64_t value) { out_ += std::to_string(value); }

void Encoder::writeFloat(double value, int bits) {
    if (std::isnan(value) || std::isinf(value)) {
        return fail(Error("json: unsupported value: " + gostd::formatFloat(value, 'g', -1, bits)));
    }
    // Go: plain decimals, exponents only for very small or very large magnitudes.
    const double magnitude = std::abs(value);
    char format = 'f';
    if (magnitude != 0) {
        const double check = bits == 32 ? static_cast<double>(static_cast<float>(magnitude)) : magnitude;
        if (check < 1e-6 || check >= 1e21) format = 'e';
    }
    std::string text = gostd::formatFloat(value, format, -1, bits);
    if (format == 'e') {
        // e-07 becomes e-7.
        const std::size_t n = text.size();
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
    }
    out_ += text;
}

void Encoder::writeRaw(std::string_view json) {
    if (auto invalid = checkValid(json)) {
        return fail(gostd::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", *invalid));
    }
    // Compacted, with Go's HTML escapes inside strings, and indented like everything else.
    const std::size_t base = first_.size();
    std::vector<bool> levels;  // per open container: something written in it
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        if (c == '"') {
            const std::size_t start = i;
            scanString(json, i);
            std::string_view text = json.substr(start, i - start);
            std::size_t from = 0;
            for (std::size_t k = 0; k < text.size(); ++k) {
                const char t = text[k];
                std::string_view replacement;
                std::size_t width = 1;
                if (t == '<') {
                    replacement = "\\u003c";
                } else if (t == '>') {
                    replacement = "\\u003e";
                } else if (t == '&') {
                    replacement = "\\u0026";
                } else if (text.substr(k, 3) == "\xe2\x80\xa8") {
                    replacement = "\\u2028", width = 3;
                } else if (text.substr(k, 3) == "\xe2\x80\xa9") {
                    replacement = "\\u2029", width = 3;
                } else {
                    continue;
                }
                out_.append(text.substr(from, k - from)).append(replacement);
                from = k + width;
                k += width - 1;
            }
            out_.append(text.substr(from));
            continue;
        }
        if (c == '{' || c == '[') {
            out_ += c;
            std::size_t next = i + 1;
            while (next < json.size() && isSpace(json[next])) ++next;
            if (json[next] == (c == '{' ? '}' : ']')) {
                out_ += json[next];
                i = next + 1;
                continue;
            }
            levels.push_back(true);
            if (indented_) newline(base + levels.size());
            ++i;
            continue;
        }
        if (c == '}' || c == ']') {
            levels.pop_back();
            if (indented_) newline(base + levels.size());
            out_ += c;
            ++i;
            continue;
        }
        if (c == ',') {
            out_ += ',';
            if (indented_) newline(base + levels.size());
            ++i;
            continue;
        }
        if (c == ':') {
            out_ += indented_ ? ": " : ":";
            ++i;
            continue;
        }
        out_ += c;
        ++i;
    }
}

void Encoder::writeValue(const Value& value) {
    switch (value.type()) {
        case Value::value_t::boolean:
            return writeBool(value.get<bool>());
        case Value::value_t::number_integer:
            return writeInt(value.get<std::int64_t>());
        case Value::value_t::number_unsigned:
            return writeUint(value.get<std::uint64_t>());
        case Value::value_t::number_float:
            return writeFloat(value.get<double>(), 64);
        case Value::value_t::string:
            return writeString(value.get_ref<const std::string&>());
        case Value::value_t::array:
            beginArray();
            for (const auto& item : value) {
                if (failed()) return;
                element();
                writeValue(item);
            }
            return endArray();
        case Value::value_t::object: {
            // Go's maps: keys sorted.
            std::vector<std::pair<std::string_view, const Value*>> members;
            for (const auto& [name, item] : value.items()) members.emplace_back(name, &item);
            std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            beginObject();
            for (const auto& [name, item] : members) {
                if (failed()) return;
                key(name);
                writeValue(*item);
            }
            return endObject();
        }
        default:
            return writeNull();
    }
}

void Encoder::writeTime(const gostd::Time& time) {
    const auto year = gostd::civilTime(time.unixSeconds, time.offsetSeconds()).year;
    if (year < 0 || year > 9999) {
        return fail(Error(
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]"));
    }
    out_ += '"';
    out_ += gostd::formatRFC3339Nano(time);
    out_ += '"';
}

void Encoder::fail(Error error) {
    if (!error_) error_ = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// Decoder

void Decoder::skipSpace() {
    while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
}

Decoder::Token Decoder::peek() {
    skipSpace();
    switch (pos_ < data_.size() ? data_[pos_] : 'n') {
        case '{':
            return Token::object;
        case '[':
            return Token::array;
        case '"':
            return Token::string;
        case 't':
        case 'f':
            return Token::boolean;
        case 'n':
            return Token::null;
        default:
            return Token::number;
    }
}

void Decoder::beginObject() {
    skipSpace();
    ++pos_;
}

bool Decoder::nextKey(std::string& key) {
    skipSpace();
    if (data_[pos_] == '}') {
        ++pos_;
        return false;
    }
    if (data_[pos_] == ',') ++pos_;
    key = readString();
    skipSpace();
    ++pos_;  // ':'
    return true;
}

void Decoder::beginArray() {
    skipSpace();
    ++pos_;
}

bool Decoder::nextElement() {
    skipSpace();
    if (data_[pos_] == ']') {
        ++pos_;
        return false;
    }
    if (data_[pos_] == ',') ++pos_;
    return true;
}

std::string Decoder::readString() {
    skipSpace();
    ++pos_;
    std::string out;
    std::size_t start = pos_;
    while (data_[pos_] != '"') {
        const auto b = static_cast<unsigned char>(data_[pos_]);
        if (b == '\\') {
            out.append(data_.substr(start, pos_ - start));
            const char e = data_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    char32_t rune = hex4(data_.substr(pos_));
                    pos_ += 4;
                    if (rune >= 0xD800 && rune < 0xE000) {
                        // A surrogate pair makes one rune; anything else is U+FFFD.
                        const std::string_view rest = data_.substr(pos_);
                        const std::uint32_t low = rest.size() >= 6 && rest[0] == '\\' && rest[1] == 'u' &&
                                                          std::all_of(rest.begin() + 2, rest.begin() + 6, isHex)
                                                      ? hex4(rest.substr(2))
                                                      : 0;
                        if (rune < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                            rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
                            pos_ += 6;
                        } else {
                            rune = gostd::kRuneError;
                        }
                    }
                    gostd::appendRune(out, rune);
                    break;
                }
                default:
                    out += e;
            }
            start = pos_;
            continue;
        }
        if (b < 0x80) {
            ++pos_;
            continue;
        }
        const auto decoded = gostd::decodeRune(data_.substr(pos_, std::min<std::size_t>(4, data_.size() - pos_)));
        if (decoded.rune == gostd::kRuneError && decoded.width == 1) {
            out.append(data_.substr(start, pos_ - start));
            gostd::appendRune(out, gostd::kRuneError);
            ++pos_;
            start = pos_;
            continue;
        }
        pos_ += decoded.width;
    }
    out.append(data_.substr(start, pos_ - start));
    ++pos_;
    return out;
}

std::string_view Decoder::readNumber() {
    skipSpace();
    const std::size_t start = pos_;
    while (pos_ < data_.size() &&
           (isDigit(data_[pos_]) || std::string_view("-+.eE").find(data_[pos_]) != std::string_view::npos)) {
        ++pos_;
    }
    return data_.substr(start, pos_ - start);
}

bool Decoder::readBool() {
    skipSpace();
    const bool value = data_[pos_] == 't';
    pos_ += value ? 4 : 5;
    return value;
}

void Decoder::readNull() {
    skipSpace();
    pos_ += 4;
}

void Decoder::skip() {
    skipSpace();
    std::size_t depth = 0;
    do {
        skipSpace();
        const char c = data_[pos_];
        if (c == '"') {
            scanString(data_, pos_);
        } else if (c == '{' || c == '[') {
            ++depth;
            ++pos_;
        } else if (c == '}' || c == ']') {
            --depth;
            ++pos_;
        } else if (c == ',' || c == ':') {
            ++pos_;
        } else if (c == 't' || c == 'n') {
            pos_ += 4;
        } else if (c == 'f') {
            pos_ += 5;
        } else {
            readNumber();
        }
    } while (depth > 0);
}

std::string_view Decoder::readRaw() {
    skipSpace();
    const std::size_t start = pos_;
    skip();
    return data_.substr(start, pos_ - start);
}

Value Decoder::readValue() {
    // Built without recursion: documents may nest as deep as the syntax check allows.
    Value root;
    std::vector<Value*> open;
    auto place = [&](Value value, const std::string* key) -> Value* {
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        Value& parent = *open.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Value& slot = parent[*key];
        slot = std::move(value);
        return &slot;
    };
    std::string key;
    for (;;) {
        const std::string* keyOfValue = nullptr;
        if (!open.empty()) {
            const bool more = open.back()->is_object() ? nextKey(key) : nextElement();
            if (!more) {
                open.pop_back();
                if (open.empty()) return root;
                continue;
            }
            keyOfValue = &key;
        }
        switch (peek()) {
            case Token::object:
                beginObject();
                open.push_back(place(Value::object(), keyOfValue));
                continue;
            case Token::array:
                beginArray();
                open.push_back(place(Value::array(), keyOfValue));
                continue;
            case Token::string:
                place(readString(), keyOfValue);
                break;
            case Token::number:
                place(numberValue(readNumber()), keyOfValue);
                break;
            case Token::boolean:
                place(readBool(), keyOfValue);
                break;
            case Token::null:
                readNull();
                place(nullptr, keyOfValue);
                break;
        }
        if (open.empty()) return root;
    }
}

void Decoder::mismatch(std::string_view goType) {
    static constexpr std::string_view kNames[] = {"object", "array", "string", "number", "bool", "null"};
    typeError(std::string(kNames[static_cast<int>(peek())]), goType);
    skip();
}

void Decoder::typeError(std::string value, std::string_view goType) {
    if (saved_) return;
    std::string text = "json: cannot unmarshal " + value;
    if (!record_.empty() || !keys_.empty()) {
        text.append(" into Go struct field ").append(record_).append(".");
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (i > 0) text += '.';
            text += keys_[i];
        }
    } else {
        text += " into Go value";
    }
    text.append(" of type ").append(goType);
    saved_ = Error(std::move(text));
}

void Decoder::fail(Error error) {
    if (!fatal_) fatal_ = std::move(error);
}

Decoder::Context Decoder::enterField(std::string_view record, std::string_view key) {
    Context previous{record_, keys_.size()};
    record_ = record;
    keys_.emplace_back(key);
    return previous;
}

void Decoder::leaveField(const Context& previous) {
    record_ = previous.record;
    keys_.resize(previous.depth);
}

// ---------------------------------------------------------------------------------------------
// Helpers of the coders

namespace detail {

std::string describeFloat(double value, int bits) {
    if (bits == 32) return gostd::Sprint(static_cast<float>(value));
    return gostd::Sprint(value);
}

void appendDescription(std::string& out, const Value& value) {
    // A value built by a caller may hold invalid UTF-8: replaced, never thrown.
    out += value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::optional<double> parseFloat(std::string_view text, int bits) {
    const std::string copy(text);
    errno = 0;
    char* end = nullptr;
    const double value = ::strtod_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // Underflow reads as zero or a tiny value, as Go reads it; overflow is refused.
    if (errno == ERANGE && std::isinf(value)) return std::nullopt;
    if (bits == 32 && std::isinf(static_cast<float>(value))) return std::nullopt;
    return value;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysIn(std::int64_t year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<Error> parseTime(std::string_view text, gostd::Time& time) {
    static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
    std::string_view rest = text;
    auto cannot = [&](std::string_view element) {
        return Error("parsing time " + gostd::Quote(text) + " as " + gostd::Quote(kLayout) + ": cannot parse " +
                     gostd::Quote(rest) + " as " + gostd::Quote(element));
    };
    auto outOfRange = [&](std::string_view what) {
        return Error("parsing time " + gostd::Quote(text) + ": " + std::string(what) + " out of range");
    };
    auto digits = [&](std::size_t count, int& value) {
        if (rest.size() < count) return false;
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (!isDigit(rest[k])) return false;
            value = value * 10 + (rest[k] - '0');
        }
        rest.remove_prefix(count);
        return true;
    };
    auto literal = [&](char c) {
        if (rest.empty() || rest.front() != c) return false;
        rest.remove_prefix(1);
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year)) return cannot("2006");
    if (!literal('-')) return cannot("-");
    if (!digits(2, month)) return cannot("01");
    if (!literal('-')) return cannot("-");
    if (!digits(2, day)) return cannot("02");
    if (!literal('T')) return cannot("T");
    if (!digits(2, hour)) return cannot("15");
    if (!literal(':')) return cannot(":");
    if (!digits(2, minute)) return cannot("04");
    if (!literal(':')) return cannot(":");
    if (!digits(2, second)) return cannot("05");
    std::int64_t nanoseconds = 0;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        std::size_t count = 0;
        while (count < rest.size() && isDigit(rest[count])) {
            if (count < 9) nanoseconds = nanoseconds * 10 + (rest[count] - '0');
            ++count;
        }
        if (count == 0) return cannot("Z07:00");
        for (std::size_t k = count; k < 9; ++k) nanoseconds *= 10;
        rest.remove_prefix(count);
    }
    int offset = 0;
    bool utc = false;
    if (literal('Z')) {
        utc = true;
    } else {
        const std::string_view zone = rest;
        int zoneHour = 0, zoneMinute = 0;
        const bool negative = !rest.empty() && rest.front() == '-';
        if (!(literal('+') || literal('-')) || !digits(2, zoneHour) || !literal(':') || !digits(2, zoneMinute)) {
            rest = zone;
            return cannot("Z07:00");
        }
        if (zoneHour > 23 || zoneMinute > 59) return outOfRange("time zone offset");
        offset = (zoneHour * 60 + zoneMinute) * 60 * (negative ? -1 : 1);
    }
    if (!rest.empty()) {
        return Error("parsing time " + gostd::Quote(text) + ": extra text: " + gostd::Quote(rest));
    }
    if (month < 1 || month > 12) return outOfRange("month");
    if (day < 1 || day > daysIn(year, month)) return outOfRange("day");
    if (hour > 23) return outOfRange("hour");
    if (minute > 59) return outOfRange("minute");
    if (second > 59) return outOfRange("second");
    gostd::Time parsed;
    parsed.unixSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    parsed.nanoseconds = static_cast<std::int32_t>(nanoseconds);
    // A time with an offset is kept as an instant in the local zone: it prints as the same instant.
    parsed.utc = utc;
    time = parsed;
    return std::nullopt;
}

}  // namespace detail

}  // namespace tarvelon::vlib::json
