#pragma once

// Label rule files: TOML documents whose arrays of tables "process" and "file_event" hold process
// rules and file-creation rules. People write these files, so the reader is lenient where a value
// is merely of the wrong kind (it counts as absent) and strict where the shape of a rule is at
// stake; every such mistake ends the file with an error that says what and where.
//
// toml++ stays inside label_rule_file_parser.cpp: it is heavy to compile.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/labels/label_rule_store.h"

namespace tarvelon::common {

// The value types of TOML, as errors name them.
enum class TOMLValueType { table, array, string, integer, floatingPoint, boolean, date, time, dateTime };

// "table", "array", "string", "int", "double", "bool", "date", "time", "dateTime".
std::string_view tomlValueTypeName(TOMLValueType type);

// Where in a rule file something was found. Lines and columns count from 1; 0 when unknown.
struct TOMLSourcePosition {
    std::string path;
    std::uint32_t line = 0;
    std::uint32_t column = 0;

    // "path:line:column", "line L, column C" without a path, or the path alone without a line.
    std::string description() const;
};

// A document that is not valid TOML (toml++'s description of the fault and where it begins), or
// whose keys nest more deeply than the reader accepts.
class TOMLSyntaxError : public std::runtime_error {
public:
    TOMLSyntaxError(std::string description, TOMLSourcePosition position);

    const std::string& description() const { return description_; }
    const TOMLSourcePosition& position() const { return position_; }

private:
    std::string description_;
    TOMLSourcePosition position_;
};

// A rule file whose rules do not have the shape of the grammar. A pattern that does not compile
// fails with RegexCompileError instead.
class RuleParsingErrors : public std::runtime_error {
public:
    enum class Kind { invalidTagList, missingRequiredField, mismatchedValue, emptyAnyField, unexpectedType };

    // The offending value of `mismatchedValue`: its type and its text in inline TOML.
    struct Value {
        TOMLValueType type = TOMLValueType::string;
        std::string text;

        friend bool operator==(const Value&, const Value&) = default;
    };

    // "tags" holds a number of texts other than two.
    static RuleParsingErrors invalidTagList(std::vector<std::string> tags, TOMLSourcePosition position = {});
    // A required table is missing (or not a table).
    static RuleParsingErrors missingRequiredField(std::string key, TOMLSourcePosition position = {});
    // A value of the wrong kind where the grammar needs a text or an "any" list.
    static RuleParsingErrors mismatchedValue(std::optional<std::string> key, std::optional<TOMLValueType> expected,
                                             Value found, TOMLSourcePosition position = {});
    // "any" lists no values.
    static RuleParsingErrors emptyAnyField(TOMLSourcePosition position = {});
    // A rule part that must be a table was given another value.
    static RuleParsingErrors unexpectedType(TOMLSourcePosition position = {});

    Kind kind() const { return kind_; }
    // `invalidTagList`: the texts found.
    const std::vector<std::string>& tags() const { return tags_; }
    // `missingRequiredField`: the missing key; `mismatchedValue`: the key, when one is named.
    const std::optional<std::string>& key() const { return key_; }
    // `mismatchedValue`: the type wanted, when one is named.
    const std::optional<TOMLValueType>& expected() const { return expected_; }
    // `mismatchedValue`: the value found.
    const Value& found() const { return found_; }
    const TOMLSourcePosition& position() const { return position_; }

private:
    RuleParsingErrors(Kind kind, std::vector<std::string> tags, std::optional<std::string> key,
                      std::optional<TOMLValueType> expected, Value found, TOMLSourcePosition position);

    Kind kind_;
    std::vector<std::string> tags_;
    std::optional<std::string> key_;
    std::optional<TOMLValueType> expected_;
    Value found_;
    TOMLSourcePosition position_;
};

// Reads rule files. Keeps no state between files; the only side effect is on the process-wide
// cache of compiled patterns, which gains every pattern that compiled.
class TOMLRuleParser {
public:
    // Parses `text` as TOML and reads its rules, both lists in file order. `sourcePath` names the
    // file in errors. Fails with TOMLSyntaxError, RuleParsingErrors or RegexCompileError; the
    // first error ends the file and nothing of it is returned.
    static LabelRuleStore parseRules(std::string_view text, std::string_view sourcePath = {});
};

}  // namespace tarvelon::common
