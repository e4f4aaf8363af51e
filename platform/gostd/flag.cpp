#include "platform/gostd/flag.h"

#include <unistd.h>

#include "platform/foundation/file_system.h"
#include "platform/gostd/quote.h"

namespace tarvelon::platform::gostd {

const Error& ErrHelp() {
    static const Error error("flag: help requested");
    return error;
}

namespace {

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view text) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == f) return false;
    }
    return std::nullopt;
}

// flag.UnquoteUsage: a back-quoted word in the usage names the value and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, bool isBool) {
    const auto open = usage.find('`');
    if (open != std::string::npos) {
        const auto close = usage.find('`', open + 1);
        if (close != std::string::npos) {
            std::string name = usage.substr(open + 1, close - open - 1);
            return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
        }
    }
    return {isBool ? std::string() : std::string("string"), usage};
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(StandardError()) {}

FlagSet::Output FlagSet::Discard() {
    return [](std::string_view) {};
}

FlagSet::Output FlagSet::StandardError() {
    return [](std::string_view text) { foundation::writeFully(STDERR_FILENO, text); };
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value, std::string usage) {
    *target = value;
    formal_[name] = Flag{name, std::move(usage), std::move(value), false, target, nullptr};
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
    *target = value;
    formal_[name] = Flag{name, std::move(usage), value ? "true" : "false", true, nullptr, target};
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
    ownedStrings_.push_back(std::make_unique<std::string>());
    StringVar(ownedStrings_.back().get(), std::move(name), std::move(value), std::move(usage));
    return ownedStrings_.back().get();
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
    ownedBools_.push_back(std::make_unique<bool>());
    BoolVar(ownedBools_.back().get(), std::move(name), value, std::move(usage));
    return ownedBools_.back().get();
}

void FlagSet::Print(std::string_view text) const {
    if (output_) output_(text);
}

void FlagSet::PrintDefaults() const {
    for (const auto& [name, flag] : formal_) {
        std::string line = "  -" + name;
        const auto [valueName, usage] = unquoteUsage(flag.usage, flag.isBool);
        if (!valueName.empty()) line += " " + valueName;
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += replaceAll(usage, "\n", "\n    \t");
        const bool zero = flag.isBool ? flag.defaultValue == "false" : flag.defaultValue.empty();
        if (!zero)
            line +=
                flag.isBool ? " (default " + flag.defaultValue + ")" : " (default " + Quote(flag.defaultValue) + ")";
        Print(line + "\n");
    }
}

void FlagSet::usage() const {
    if (usage_) return usage_();
    Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
    PrintDefaults();
}

Error FlagSet::failf(std::string message) {
    Error error(std::move(message));
    Print(error.text() + "\n");
    usage();
    return error;
}

Result<bool> FlagSet::parseOne() {
    if (args_.empty()) return false;
    const std::string s = args_.front();
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t minuses = 1;
    if (s[1] == '-') {
        ++minuses;
        if (s.size() == 2) {  // "--" ends the flags
            args_.erase(args_.begin());
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Unexpected(failf("bad flag syntax: " + s));
    args_.erase(args_.begin());

    bool hasValue = false;
    std::string value;
    if (const auto equals = name.find('=', 1); equals != std::string::npos) {
        value = name.substr(equals + 1);
        hasValue = true;
        name.resize(equals);
    }
    const auto found = formal_.find(name);
    if (found == formal_.end()) {
        if (name == "help" || name == "h") {
            usage();
            return Unexpected(ErrHelp());
        }
        return Unexpected(failf("flag provided but not defined: -" + name));
    }
    Flag& flag = found->second;
    if (flag.isBool) {
        if (hasValue) {
            const auto parsed = parseBool(value);
            if (!parsed)
                return Unexpected(failf("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
            *flag.boolean = *parsed;
        } else {
            *flag.boolean = true;
        }
        return true;
    }
    if (!hasValue && !args_.empty()) {
        hasValue = true;
        value = args_.front();
        args_.erase(args_.begin());
    }
    if (!hasValue) return Unexpected(failf("flag needs an argument: -" + name));
    *flag.text = value;
    return true;
}

Result<void> FlagSet::Parse(const std::vector<std::string>& arguments) {
    parsed_ = true;
    args_ = arguments;
    for (;;) {
        auto seen = parseOne();
        if (!seen) return Unexpected(seen.error());
        if (!*seen) return {};
    }
}

}  // namespace tarvelon::platform::gostd
