#include "platform/tools/log_show.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tarvelon::platform::tools {

namespace {

using oslog::LogStoreEntry;

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// '*' any run of characters, '?' one character.
bool likeMatch(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0, starAt = std::string_view::npos, resumeAt = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            resumeAt = t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

enum class Field { subsystem, category, process, sender };
enum class Op { equals, notEquals, in, like, beginsWith, contains };

const std::string& fieldOf(const LogStoreEntry& entry, Field field) {
    switch (field) {
        case Field::subsystem:
            return entry.subsystem;
        case Field::category:
            return entry.category;
        case Field::process:
            return entry.process;
        case Field::sender:
            return entry.sender;
    }
    return entry.subsystem;
}

class Comparison final : public ShowPredicate {
public:
    Comparison(Field field, Op op, std::vector<std::string> values)
        : field_(field), op_(op), values_(std::move(values)) {}
    bool matches(const LogStoreEntry& entry) const override {
        const std::string& value = fieldOf(entry, field_);
        switch (op_) {
            case Op::equals:
                return value == values_.front();
            case Op::notEquals:
                return value != values_.front();
            case Op::in:
                for (const auto& member : values_) {
                    if (value == member) return true;
                }
                return false;
            case Op::like:
                return likeMatch(value, values_.front());
            case Op::beginsWith:
                return value.starts_with(values_.front());
            case Op::contains:
                return value.find(values_.front()) != std::string::npos;
        }
        return false;
    }

private:
    Field field_;
    Op op_;
    std::vector<std::string> values_;
};

class Junction final : public ShowPredicate {
public:
    Junction(bool all, std::unique_ptr<ShowPredicate> a, std::unique_ptr<ShowPredicate> b)
        : all_(all), a_(std::move(a)), b_(std::move(b)) {}
    bool matches(const LogStoreEntry& entry) const override {
        return all_ ? a_->matches(entry) && b_->matches(entry) : a_->matches(entry) || b_->matches(entry);
    }

private:
    bool all_;
    std::unique_ptr<ShowPredicate> a_, b_;
};

class Negation final : public ShowPredicate {
public:
    explicit Negation(std::unique_ptr<ShowPredicate> operand) : operand_(std::move(operand)) {}
    bool matches(const LogStoreEntry& entry) const override { return !operand_->matches(entry); }

private:
    std::unique_ptr<ShowPredicate> operand_;
};

struct Token {
    enum Kind { word, text, symbol, end } kind = end;
    std::string value;
};

class PredicateParser {
public:
    explicit PredicateParser(std::string_view text) : text_(text) {}

    std::unique_ptr<ShowPredicate> parse(std::string& error) {
        advance();
        auto predicate = parseOr();
        if (predicate && current_.kind != Token::end) fail("unexpected " + describe(current_));
        if (!error_.empty()) {
            error = error_;
            return nullptr;
        }
        return predicate;
    }

private:
    static std::string describe(const Token& token) {
        return token.kind == Token::end ? std::string("end of predicate") : "'" + token.value + "'";
    }
    void fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
    }
    bool isWord(std::string_view word) const { return current_.kind == Token::word && lowered(current_.value) == word; }
    bool isSymbol(std::string_view symbol) const { return current_.kind == Token::symbol && current_.value == symbol; }

    void advance() {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
        current_ = {};
        if (at_ >= text_.size()) return;
        const char c = text_[at_];
        if (c == '"' || c == '\'') {
            current_.kind = Token::text;
            ++at_;
            while (at_ < text_.size() && text_[at_] != c) {
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
                current_.value += text_[at_++];
            }
            if (at_ >= text_.size()) fail("unterminated text");
            ++at_;
            return;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            current_.kind = Token::word;
            while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
                current_.value += text_[at_++];
            }
            return;
        }
        current_.kind = Token::symbol;
        for (const std::string_view two : {"==", "!=", "&&", "||"}) {
            if (text_.substr(at_, 2) == two) {
                current_.value = std::string(two);
                at_ += 2;
                return;
            }
        }
        current_.value = std::string(1, c);
        ++at_;
    }

    std::unique_ptr<ShowPredicate> parseOr() {
        auto left = parseAnd();
        while (left && (isWord("or") || isSymbol("||"))) {
            advance();
            auto right = parseAnd();
            if (!right) return nullptr;
            left = std::make_unique<Junction>(false, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<ShowPredicate> parseAnd() {
        auto left = parseUnary();
        while (left && (isWord("and") || isSymbol("&&"))) {
            advance();
            auto right = parseUnary();
            if (!right) return nullptr;
            left = std::make_unique<Junction>(true, std::move(left), std::move(right));
        }
        return left;
    }

    std::unique_ptr<ShowPredicate> parseUnary() {
        if (isWord("not") || isSymbol("!")) {
            advance();
            auto operand = parseUnary();
            if (!operand) return nullptr;
            return std::make_unique<Negation>(std::move(operand));
        }
        if (isSymbol("(")) {
            advance();
            auto inner = parseOr();
            if (!inner) return nullptr;
            if (!isSymbol(")")) {
                fail("expected ')' before " + describe(current_));
                return nullptr;
            }
            advance();
            return inner;
        }
        return parseComparison();
    }

    std::unique_ptr<ShowPredicate> parseComparison() {
        Field field;
        if (isWord("subsystem")) {
            field = Field::subsystem;
        } else if (isWord("category")) {
            field = Field::category;
        } else if (isWord("process")) {
            field = Field::process;
        } else if (isWord("sender")) {
            field = Field::sender;
        } else {
            fail("unknown key " + describe(current_));
            return nullptr;
        }
        advance();
        Op op;
        if (isSymbol("==") || isSymbol("=")) {
            op = Op::equals;
        } else if (isSymbol("!=")) {
            op = Op::notEquals;
        } else if (isWord("in")) {
            op = Op::in;
        } else if (isWord("like")) {
            op = Op::like;
        } else if (isWord("beginswith")) {
            op = Op::beginsWith;
        } else if (isWord("contains")) {
            op = Op::contains;
        } else {
            fail("unknown operator " + describe(current_));
            return nullptr;
        }
        advance();
        std::vector<std::string> values;
        if (op == Op::in) {
            if (!isSymbol("{")) {
                fail("expected '{' before " + describe(current_));
                return nullptr;
            }
            advance();
            while (current_.kind == Token::text) {
                values.push_back(current_.value);
                advance();
                if (!isSymbol(",")) break;
                advance();
            }
            if (!isSymbol("}") || values.empty()) {
                fail("expected a quoted text or '}' before " + describe(current_));
                return nullptr;
            }
            advance();
        } else {
            if (current_.kind != Token::text) {
                fail("expected a quoted text before " + describe(current_));
                return nullptr;
            }
            values.push_back(current_.value);
            advance();
        }
        return std::make_unique<Comparison>(field, op, std::move(values));
    }

    std::string_view text_;
    std::size_t at_ = 0;
    Token current_;
    std::string error_;
};

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

void appendJSONText(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string messageType(int level) {
    switch (static_cast<oslog::StoreLevel>(level)) {
        case oslog::StoreLevel::debug:
            return "Debug";
        case oslog::StoreLevel::info:
            return "Info";
        case oslog::StoreLevel::error:
            return "Error";
        case oslog::StoreLevel::fault:
            return "Fault";
        default:
            return "Default";
    }
}

std::string timestampText(std::int64_t nanoseconds) {
    const time_t seconds = static_cast<time_t>(nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0));
    const long micros = static_cast<long>(((nanoseconds % 1'000'000'000) + 1'000'000'000) % 1'000'000'000 / 1000);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char date[32], zone[8], text[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(text, sizeof text, "%s.%06ld%s", date, micros, zone);
    return text;
}

}  // namespace

std::unique_ptr<ShowPredicate> parseShowPredicate(std::string_view text, std::string& error) {
    return PredicateParser(text).parse(error);
}

std::optional<std::int64_t> parseShowTime(std::string_view text) {
    struct tm civil {};
    int year = 0, month = 0, day = 0;
    if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    std::size_t at = 10;
    int hour = 0, minute = 0, second = 0;
    std::int64_t fraction = 0;
    if (at < text.size() && (text[at] == ' ' || text[at] == 'T')) {
        if (!digits(text, at + 1, 2, hour) || text.size() < at + 9 || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, minute) || text[at + 6] != ':' || !digits(text, at + 7, 2, second)) {
            return std::nullopt;
        }
        at += 9;
        if (at < text.size() && text[at] == '.') {
            std::int64_t scale = 100'000'000;
            ++at;
            const std::size_t first = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                fraction += (text[at] - '0') * scale;
                scale /= 10;
                ++at;
            }
            if (at == first) return std::nullopt;
        }
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    civil.tm_year = year - 1900;
    civil.tm_mon = month - 1;
    civil.tm_mday = day;
    civil.tm_hour = hour;
    civil.tm_min = minute;
    civil.tm_sec = second;
    std::int64_t seconds = 0;
    if (at == text.size()) {
        civil.tm_isdst = -1;
        seconds = ::mktime(&civil);
    } else {
        int offset = 0;
        if (text.substr(at) == "Z") {
            offset = 0;
        } else {
            const char sign = text[at];
            int hours = 0, minutes = 0;
            std::string_view zone = text.substr(at + 1);
            std::string compact;
            for (const char c : zone) {
                if (c != ':') compact += c;
            }
            if ((sign != '+' && sign != '-') || compact.size() != 4 || !digits(compact, 0, 2, hours) ||
                !digits(compact, 2, 2, minutes)) {
                return std::nullopt;
            }
            offset = (hours * 60 + minutes) * 60 * (sign == '-' ? -1 : 1);
        }
        seconds = ::timegm(&civil) - offset;
    }
    return seconds * 1'000'000'000 + fraction;
}

std::optional<ShowOptions> parseShowArguments(const std::vector<std::string>& args, std::string& error) {
    ShowOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--info") {
            options.info = true;
        } else if (arg == "--debug") {
            options.debug = true;
        } else if (arg == "--predicate" || arg == "--start" || arg == "--end" || arg == "--style") {
            if (!hasValue) {
                error = "missing value for " + arg;
                return std::nullopt;
            }
            const std::string& value = args[++i];
            if (arg == "--predicate") {
                options.predicate = parseShowPredicate(value, error);
                if (!options.predicate) {
                    error = "Couldn't parse predicate: " + error;
                    return std::nullopt;
                }
            } else if (arg == "--style") {
                options.style = value;
            } else {
                auto when = parseShowTime(value);
                if (!when) {
                    error = "invalid time: " + value;
                    return std::nullopt;
                }
                (arg == "--start" ? options.start : options.end) = when;
            }
        } else {
            error = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    return options;
}

bool levelShown(const ShowOptions& options, int level) {
    if (level == static_cast<int>(oslog::StoreLevel::debug)) return options.debug;
    if (level == static_cast<int>(oslog::StoreLevel::info)) return options.info;
    return true;
}

std::string formatShowJSON(const std::vector<LogStoreEntry>& entries) {
    if (entries.empty()) return "[]\n";
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        out += i == 0 ? "{\n" : ",{\n";
        const auto member = [&out](std::string_view key) {
            out += "  ";
            appendJSONText(out, key);
            out += " : ";
        };
        member("timestamp");
        appendJSONText(out, timestampText(entry.dateNanoseconds));
        out += ",\n";
        member("messageType");
        appendJSONText(out, messageType(entry.level));
        out += ",\n";
        member("eventType");
        appendJSONText(out, "logEvent");
        out += ",\n";
        member("subsystem");
        appendJSONText(out, entry.subsystem);
        out += ",\n";
        member("category");
        appendJSONText(out, entry.category);
        out += ",\n";
        member("processImagePath");
        appendJSONText(out, entry.process);
        out += ",\n";
        member("processID");
        out += std::to_string(entry.processIdentifier) + ",\n";
        member("threadID");
        out += std::to_string(entry.threadIdentifier) + ",\n";
        member("senderImagePath");
        appendJSONText(out, entry.sender);
        out += ",\n";
        member("activityIdentifier");
        out += std::to_string(entry.activityIdentifier) + ",\n";
        member("eventMessage");
        appendJSONText(out, entry.composedMessage);
        out += "\n}";
    }
    return out + "]\n";
}

}  // namespace tarvelon::platform::tools
