// The only translation unit that includes toml++.
#include "common/labels/label_rule_file_parser.h"

#include <toml++/toml.h>

#include <sstream>
#include <utility>
#include <vector>

namespace tarvelon::common {

namespace {

// ---- Describing values and places in errors --------------------------------------------------

TOMLValueType valueType(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table:
            return TOMLValueType::table;
        case toml::node_type::array:
            return TOMLValueType::array;
        case toml::node_type::integer:
            return TOMLValueType::integer;
        case toml::node_type::floating_point:
            return TOMLValueType::floatingPoint;
        case toml::node_type::boolean:
            return TOMLValueType::boolean;
        case toml::node_type::date:
            return TOMLValueType::date;
        case toml::node_type::time:
            return TOMLValueType::time;
        case toml::node_type::date_time:
            return TOMLValueType::dateTime;
        case toml::node_type::string:
        case toml::node_type::none:
            break;
    }
    return TOMLValueType::string;
}

bool isBareKey(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool bare =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!bare) return false;
    }
    return true;
}

// A value as one line of inline TOML, however it was written in the file.
void writeInline(std::ostringstream& out, const toml::node& node) {
    if (const toml::table* table = node.as_table()) {
        if (table->empty()) {
            out << "{}";
            return;
        }
        out << "{ ";
        bool first = true;
        for (const auto& [key, value] : *table) {
            if (!first) out << ", ";
            first = false;
            if (isBareKey(key.str())) {
                out << key.str();
            } else {
                out << toml::toml_formatter{toml::value<std::string>(std::string(key.str()))};
            }
            out << " = ";
            writeInline(out, value);
        }
        out << " }";
    } else if (const toml::array* array = node.as_array()) {
        if (array->empty()) {
            out << "[]";
            return;
        }
        out << "[ ";
        bool first = true;
        for (const toml::node& element : *array) {
            if (!first) out << ", ";
            first = false;
            writeInline(out, element);
        }
        out << " ]";
    } else {
        out << toml::toml_formatter{node};
    }
}

RuleParsingErrors::Value describe(const toml::node& node) {
    std::ostringstream out;
    writeInline(out, node);
    return RuleParsingErrors::Value{valueType(node), out.str()};
}

TOMLSourcePosition positionOf(const toml::source_region& region) {
    TOMLSourcePosition position;
    if (region.path) position.path = *region.path;
    position.line = region.begin.line;
    position.column = region.begin.column;
    return position;
}

TOMLSourcePosition positionOf(const toml::node& node) { return positionOf(node.source()); }

// ---- Reading the model from TOML values -------------------------------------------------------

// How each model type is built from one TOML value. Table-shaped types fail with unexpectedType
// when given another value; the readers below only ever hand them tables.
template <class T>
struct TOMLParsable;

const toml::table& requireTable(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) throw RuleParsingErrors::unexpectedType(positionOf(node));
    return *table;
}

bool booleanOr(const toml::table& table, std::string_view key, bool fallback) {
    const toml::node* node = table.get(key);
    const auto* value = node != nullptr ? node->as_boolean() : nullptr;
    return value != nullptr ? value->get() : fallback;
}

const toml::table* tableMember(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    return node != nullptr ? node->as_table() : nullptr;
}

const toml::array* arrayMember(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    return node != nullptr ? node->as_array() : nullptr;
}

template <>
struct TOMLParsable<StringMatcher> {
    static StringMatcher parse(const toml::node& node) {
        const auto* text = node.as_string();
        if (text == nullptr) {
            throw RuleParsingErrors::mismatchedValue(std::nullopt, TOMLValueType::string, describe(node),
                                                     positionOf(node));
        }
        return StringMatcher::fromValidatingText(text->get());
    }
};

// A text criterion: a text, {any = [...]}, {not = text} or {not = {any = [...]}}. "not" does not
// nest, and a table holding "not" is read from "not" alone.
template <class E>
struct TOMLParsable<EDRLabel::MultiField<E>> {
    static EDRLabel::MultiField<E> parse(const toml::node& node) {
        if (const toml::table* table = node.as_table()) {
            if (const toml::node* negated = table->get("not")) return values(*negated, true);
        }
        return values(node, false);
    }

private:
    static EDRLabel::MultiField<E> values(const toml::node& node, bool negate) {
        EDRLabel::MultiField<E> field;
        field.negate = negate;
        if (const toml::table* table = node.as_table()) {
            const toml::array* any = arrayMember(*table, "any");
            if (any == nullptr) {
                throw RuleParsingErrors::mismatchedValue(std::string("any"), std::nullopt, describe(node),
                                                         positionOf(node));
            }
            if (any->empty()) throw RuleParsingErrors::emptyAnyField(positionOf(*any));
            field.allowedValues.reserve(any->size());
            for (const toml::node& element : *any) field.allowedValues.push_back(TOMLParsable<E>::parse(element));
        } else if (node.is_string()) {
            field.allowedValues.push_back(TOMLParsable<E>::parse(node));
        } else {
            throw RuleParsingErrors::mismatchedValue(std::nullopt, TOMLValueType::string, describe(node),
                                                     positionOf(node));
        }
        return field;
    }
};

// None when the key is absent.
std::optional<TextCriterion> parseStringMultiField(const toml::node* node) {
    if (node == nullptr) return std::nullopt;
    return TOMLParsable<TextCriterion>::parse(*node);
}

std::optional<TextCriterion> textCriterion(const toml::table& table, std::string_view key) {
    return parseStringMultiField(table.get(key));
}

template <>
struct TOMLParsable<EDRLabel::Metadata> {
    static EDRLabel::Metadata parse(const toml::node& node) {
        const toml::table& table = requireTable(node);
        EDRLabel::Metadata metadata;
        if (const toml::node* description = table.get("description"); description && description->is_string()) {
            metadata.description = description->as_string()->get();
        }
        metadata.filter = booleanOr(table, "filter", false);
        metadata.bypassFilter = booleanOr(table, "bypass_filter", false);
        if (const toml::array* tags = arrayMember(table, "tags")) {
            std::vector<std::string> texts;
            for (const toml::node& element : *tags) {
                if (const auto* text = element.as_string()) texts.push_back(text->get());
            }
            if (texts.size() != 2) throw RuleParsingErrors::invalidTagList(std::move(texts), positionOf(*tags));
            metadata.tag = EDRLabel::Tag{std::move(texts[0]), std::move(texts[1])};
        }
        return metadata;
    }
};

// The criteria of one process level; none when the table sets nothing but its "parent".
std::optional<ProcessCriteria> processCriteria(const toml::table& table) {
    bool hasOwnKey = false;
    for (const auto& entry : table) {
        if (entry.first.str() != "parent") {
            hasOwnKey = true;
            break;
        }
    }
    if (!hasOwnKey) return std::nullopt;

    ProcessCriteria criteria;
    criteria.name = textCriterion(table, "name");
    criteria.executable = textCriterion(table, "executable");
    criteria.processGroupIDPath = textCriterion(table, "process_group_id_path");
    if (const toml::node* platform = table.get("is_platform_binary"); platform && platform->is_boolean()) {
        criteria.isPlatformBinary = platform->as_boolean()->get();
    }
    if (const toml::table* signature = tableMember(table, "code_signature")) {
        criteria.signingID = textCriterion(*signature, "signing_id");
        criteria.teamID = textCriterion(*signature, "team_id");
    }
    return criteria;
}

// The process of a table holding "process", its parent and grandparent through nested "parent"
// tables. A "parent" that is not a table ends the chain.
template <>
struct TOMLParsable<ProcessAncestryCriteria> {
    static ProcessAncestryCriteria parse(const toml::node& node) {
        const toml::table& table = requireTable(node);
        const toml::table* process = tableMember(table, "process");
        if (process == nullptr) throw RuleParsingErrors::missingRequiredField("process", positionOf(table));
        ProcessAncestryCriteria criteria;
        criteria.process = processCriteria(*process);
        if (const toml::table* parent = tableMember(*process, "parent")) {
            criteria.parent = processCriteria(*parent);
            if (const toml::table* grandparent = tableMember(*parent, "parent")) {
                criteria.grandparent = processCriteria(*grandparent);
            }
        }
        return criteria;
    }
};

template <>
struct TOMLParsable<CreateFileRule::Criteria::File> {
    static CreateFileRule::Criteria::File parse(const toml::node& node) {
        const toml::table& table = requireTable(node);
        CreateFileRule::Criteria::File file;
        file.path = textCriterion(table, "path");
        file.name = textCriterion(table, "name");
        file.extension = textCriterion(table, "extension");
        return file;
    }
};

// "file" and "process" of a file-creation rule entry or of its test tables; both optional.
template <>
struct TOMLParsable<CreateFileRule::Criteria> {
    static CreateFileRule::Criteria parse(const toml::node& node) {
        const toml::table& table = requireTable(node);
        CreateFileRule::Criteria criteria;
        if (const toml::table* file = tableMember(table, "file")) {
            criteria.file = TOMLParsable<CreateFileRule::Criteria::File>::parse(*file);
        }
        if (tableMember(table, "process") != nullptr) {
            criteria.processAncestry = TOMLParsable<ProcessAncestryCriteria>::parse(table);
        }
        return criteria;
    }
};

// "positives" (expected to match) then "negatives"; elements that are not tables are skipped.
template <class C>
std::vector<EDRTestCase<C>> testCases(const toml::table& entry) {
    std::vector<EDRTestCase<C>> cases;
    for (const auto& [key, expectsMatch] : {std::pair{"positives", true}, std::pair{"negatives", false}}) {
        const toml::array* tests = arrayMember(entry, key);
        if (tests == nullptr) continue;
        for (const toml::node& test : *tests) {
            if (test.is_table()) cases.push_back(EDRTestCase<C>{TOMLParsable<C>::parse(test), expectsMatch});
        }
    }
    return cases;
}

template <>
struct TOMLParsable<ProcessRule> {
    static ProcessRule parse(const toml::node& node) {
        const toml::table& entry = requireTable(node);
        EDRLabel::Metadata metadata = TOMLParsable<EDRLabel::Metadata>::parse(entry);
        const bool propagate = booleanOr(entry, "propagate", false);
        ProcessAncestryCriteria criteria = TOMLParsable<ProcessAncestryCriteria>::parse(entry);
        auto tests = testCases<ProcessAncestryCriteria>(entry);
        return ProcessRule(std::move(metadata), propagate, std::move(criteria), std::move(tests));
    }
};

template <>
struct TOMLParsable<CreateFileRule> {
    static CreateFileRule parse(const toml::node& node) {
        const toml::table& entry = requireTable(node);
        EDRLabel::Metadata metadata = TOMLParsable<EDRLabel::Metadata>::parse(entry);
        CreateFileRule::Criteria criteria = TOMLParsable<CreateFileRule::Criteria>::parse(entry);
        auto tests = testCases<CreateFileRule::Criteria>(entry);
        return CreateFileRule(std::move(metadata), std::move(criteria), std::move(tests));
    }
};

// The rules of a top-level array of tables. Anything else under the key (a single [process]
// table, say) counts as absent; elements that are not tables are skipped.
template <class R>
std::vector<R> ruleList(const toml::table& root, std::string_view key) {
    std::vector<R> rules;
    const toml::array* entries = arrayMember(root, key);
    if (entries == nullptr) return rules;
    rules.reserve(entries->size());
    for (const toml::node& entry : *entries) {
        if (entry.is_table()) rules.push_back(TOMLParsable<R>::parse(entry));
    }
    return rules;
}

}  // namespace

// ---- Errors ---------------------------------------------------------------------------------

std::string_view tomlValueTypeName(TOMLValueType type) {
    switch (type) {
        case TOMLValueType::table:
            return "table";
        case TOMLValueType::array:
            return "array";
        case TOMLValueType::string:
            return "string";
        case TOMLValueType::integer:
            return "int";
        case TOMLValueType::floatingPoint:
            return "double";
        case TOMLValueType::boolean:
            return "bool";
        case TOMLValueType::date:
            return "date";
        case TOMLValueType::time:
            return "time";
        case TOMLValueType::dateTime:
            return "dateTime";
    }
    return "unknown";
}

std::string TOMLSourcePosition::description() const {
    if (line == 0) return path;
    if (path.empty()) return "line " + std::to_string(line) + ", column " + std::to_string(column);
    return path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

namespace {

std::string located(const TOMLSourcePosition& position, const std::string& message) {
    const std::string where = position.description();
    return where.empty() ? message : where + ": " + message;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A value in a message is cut short (at a character boundary) so that a huge value does not make a
// huge log line.
std::string shortened(const std::string& text) {
    constexpr std::size_t kLimit = 200;
    if (text.size() <= kLimit) return text;
    std::size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "…";
}

std::string ruleErrorMessage(RuleParsingErrors::Kind kind, const std::vector<std::string>& tags,
                             const std::optional<std::string>& key, const std::optional<TOMLValueType>& expected,
                             const RuleParsingErrors::Value& found) {
    using Kind = RuleParsingErrors::Kind;
    switch (kind) {
        case Kind::invalidTagList: {
            std::string list;
            for (const auto& tag : tags) list += (list.empty() ? "" : ", ") + quoted(tag);
            return "invalid tag list: \"tags\" must hold two texts, a product type and a product name; found " +
                   std::to_string(tags.size()) + " [" + shortened(list) + "]";
        }
        case Kind::missingRequiredField:
            return "missing required field " + quoted(key.value_or("")) + " (a table)";
        case Kind::mismatchedValue: {
            std::string message = "mismatched value";
            if (key) message += " for " + quoted(*key);
            if (expected) {
                message += ": expected " + std::string(tomlValueTypeName(*expected));
            } else if (key == "any") {
                message += ": expected a table whose \"any\" is an array of texts";
            }
            return message + ", found " + std::string(tomlValueTypeName(found.type)) + " " + shortened(found.text);
        }
        case Kind::emptyAnyField:
            return "empty \"any\" field: it must list at least one value";
        case Kind::unexpectedType:
            return "unexpected type: expected a table";
    }
    return "rule parsing error";
}

}  // namespace

TOMLSyntaxError::TOMLSyntaxError(std::string description, TOMLSourcePosition position)
    : std::runtime_error(located(position, "TOML syntax error: " + description)),
      description_(std::move(description)),
      position_(std::move(position)) {}

RuleParsingErrors::RuleParsingErrors(Kind kind, std::vector<std::string> tags, std::optional<std::string> key,
                                     std::optional<TOMLValueType> expected, Value found, TOMLSourcePosition position)
    : std::runtime_error(located(position, ruleErrorMessage(kind, tags, key, expected, found))),
      kind_(kind),
      tags_(std::move(tags)),
      key_(std::move(key)),
      expected_(expected),
      found_(std::move(found)),
      position_(std::move(position)) {}

RuleParsingErrors RuleParsingErrors::invalidTagList(std::vector<std::string> tags, TOMLSourcePosition position) {
    return RuleParsingErrors(Kind::invalidTagList, std::move(tags), std::nullopt, std::nullopt, {},
                             std::move(position));
}

RuleParsingErrors RuleParsingErrors::missingRequiredField(std::string key, TOMLSourcePosition position) {
    return RuleParsingErrors(Kind::missingRequiredField, {}, std::move(key), std::nullopt, {}, std::move(position));
}

RuleParsingErrors RuleParsingErrors::mismatchedValue(std::optional<std::string> key,
                                                     std::optional<TOMLValueType> expected, Value found,
                                                     TOMLSourcePosition position) {
    return RuleParsingErrors(Kind::mismatchedValue, {}, std::move(key), expected, std::move(found),
                             std::move(position));
}

RuleParsingErrors RuleParsingErrors::emptyAnyField(TOMLSourcePosition position) {
    return RuleParsingErrors(Kind::emptyAnyField, {}, std::nullopt, std::nullopt, {}, std::move(position));
}

RuleParsingErrors RuleParsingErrors::unexpectedType(TOMLSourcePosition position) {
    return RuleParsingErrors(Kind::unexpectedType, {}, std::nullopt, std::nullopt, {}, std::move(position));
}

// ---- Rule files -----------------------------------------------------------------------------

namespace {

// toml++ builds, walks and frees nested tables recursively, and each segment of a dotted key or a
// table header nests one table deeper: a file holding a key like "a.a.a..." a million segments
// long exhausts the stack. Before toml++ sees the text, the depth of every table and array is
// followed through headers, dotted keys and inline values (also when an array spreads them over
// several lines), and more than this many levels are refused. Dots in strings, numbers and
// comments do not count, nor do siblings: a list of many inline tables is no deeper than one.
constexpr std::size_t kMaxNestingDepth = 100;

// The index of the last character of the string that opens at `start`. A one-line string ends at
// its closing quote (or before the line feed); a multi-line one at the last quote of its closing
// run, which may carry one or two quotes of the content before the delimiter.
std::size_t endOfString(std::string_view text, std::size_t start) {
    const char quote = text[start];
    const bool basic = quote == '"';
    const std::string_view delimiter = basic ? R"(""")" : "'''";
    if (text.substr(start, 3) == delimiter) {
        for (std::size_t i = start + 3; i < text.size(); ++i) {
            if (basic && text[i] == '\\') {
                ++i;
            } else if (text.substr(i, 3) == delimiter) {
                std::size_t end = i + 2;
                while (end < i + 4 && end + 1 < text.size() && text[end + 1] == quote) ++end;
                return end;
            }
        }
        return text.size() - 1;
    }
    for (std::size_t i = start + 1; i < text.size(); ++i) {
        if (text[i] == '\n') return i - 1;
        if (basic && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i;
        }
    }
    return text.size() - 1;
}

void checkKeyNesting(std::string_view text, std::string_view sourcePath) {
    struct Open {
        char bracket;  // '{' or '['
        std::size_t depth;
    };
    std::vector<Open> open;      // the inline tables and arrays of the value being read
    bool inKey = true;           // reading a key or a table header
    bool inHeader = false;       // between the brackets of a table header
    bool arrayHeader = false;    // the header is "[[...]]"
    std::size_t tableDepth = 0;  // of the table the current header opened (0: the root)
    std::size_t keyDots = 0;     // dots in the key (or header) being read
    std::size_t valueDepth = 0;  // of a table or array that opens right after the last "="
    std::uint32_t line = 1;
    std::size_t lineStart = 0;
    const auto check = [&](std::size_t depth, std::size_t at) {
        if (depth <= kMaxNestingDepth) return;
        throw TOMLSyntaxError(
            "keys nested too deeply: more than " + std::to_string(kMaxNestingDepth) + " levels of tables and arrays",
            TOMLSourcePosition{std::string(sourcePath), line, static_cast<std::uint32_t>(at - lineStart + 1)});
    };
    // The depth of the table that holds the key being read.
    const auto keyBase = [&] { return open.empty() ? tableDepth : open.back().depth; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '\n':
                ++line;
                lineStart = i + 1;
                if (open.empty()) {
                    inKey = true;
                    keyDots = 0;
                }
                inHeader = false;
                break;
            case '#':
                while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
                break;
            case '"':
            case '\'': {
                const std::size_t end = endOfString(text, i);
                for (std::size_t j = i; j <= end; ++j) {
                    if (text[j] == '\n') {
                        ++line;
                        lineStart = j + 1;
                    }
                }
                i = end;
                break;
            }
            case '.':
                if (inHeader) {
                    check(++keyDots + 1 + (arrayHeader ? 1 : 0), i);
                } else if (inKey) {
                    check(keyBase() + ++keyDots, i);
                }
                break;
            case '=':
                if (!inHeader && inKey) {
                    valueDepth = keyBase() + keyDots + 1;
                    inKey = false;
                }
                break;
            case '[':
                if (inKey && open.empty()) {
                    inHeader = true;
                    keyDots = 0;
                    arrayHeader = i + 1 < text.size() && text[i + 1] == '[';
                    if (arrayHeader) ++i;
                } else if (!inKey) {
                    const std::size_t depth =
                        !open.empty() && open.back().bracket == '[' ? open.back().depth + 1 : valueDepth;
                    check(depth, i);
                    open.push_back(Open{'[', depth});
                }
                break;
            case ']':
                if (inHeader) {
                    tableDepth = keyDots + 1 + (arrayHeader ? 1 : 0);
                    if (arrayHeader && i + 1 < text.size() && text[i + 1] == ']') ++i;
                    inHeader = false;
                    inKey = false;
                } else if (!open.empty() && open.back().bracket == '[') {
                    open.pop_back();
                }
                break;
            case '{':
                if (!inKey) {
                    const std::size_t depth =
                        !open.empty() && open.back().bracket == '[' ? open.back().depth + 1 : valueDepth;
                    check(depth, i);
                    open.push_back(Open{'{', depth});
                    inKey = true;
                    keyDots = 0;
                }
                break;
            case '}':
                if (!open.empty() && open.back().bracket == '{') open.pop_back();
                inKey = false;
                break;
            case ',':
                if (!open.empty() && open.back().bracket == '{') {
                    inKey = true;
                    keyDots = 0;
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace

LabelRuleStore TOMLRuleParser::parseRules(std::string_view text, std::string_view sourcePath) {
    checkKeyNesting(text, sourcePath);
    toml::table root;
    try {
        root = toml::parse(text, sourcePath);
    } catch (const toml::parse_error& error) {
        TOMLSourcePosition position = positionOf(error.source());
        if (position.path.empty()) position.path = std::string(sourcePath);
        throw TOMLSyntaxError(std::string(error.description()), std::move(position));
    }
    LabelRuleStore rules;
    rules.processRules = ruleList<ProcessRule>(root, "process");
    rules.createFileRules = ruleList<CreateFileRule>(root, "file_event");
    return rules;
}

}  // namespace tarvelon::common
