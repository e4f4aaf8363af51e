#pragma once

// Go's `flag` package for the agent side's command lines: "-f" and "--f", "-f=v", "-f v" (not for
// booleans, which take only "-f" or "-f=v"), parsing stops at the first argument that is not a flag
// or after "--", and "-h" / "-help" (when not defined) ask for help. Errors and usage go to a
// replaceable output with Go's texts ("flag provided but not defined: -x", "Usage of name:").

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::platform::gostd {

// flag.ErrHelp: "flag: help requested".
const Error& ErrHelp();

class FlagSet {
public:
    using Output = std::function<void(std::string_view)>;

    // Errors are returned (Go's ContinueOnError); the output starts as standard error.
    explicit FlagSet(std::string name);
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;

    // Defines a flag bound to a variable, which receives the default at once.
    void StringVar(std::string* target, std::string name, std::string value, std::string usage);
    void BoolVar(bool* target, std::string name, bool value, std::string usage);
    // Defines a flag and returns the variable it fills (owned by the set).
    std::string* String(std::string name, std::string value, std::string usage);
    bool* Bool(std::string name, bool value, std::string usage);

    // Parses the arguments (without the program name). On an error the message and the usage are
    // written to the output first; a help request returns `ErrHelp()` after the usage.
    Result<void> Parse(const std::vector<std::string>& arguments);
    bool Parsed() const { return parsed_; }
    // The arguments left after the flags.
    const std::vector<std::string>& Args() const { return args_; }
    std::size_t NArg() const { return args_.size(); }
    std::string Arg(std::size_t index) const { return index < args_.size() ? args_[index] : std::string(); }

    const std::string& Name() const { return name_; }
    void SetOutput(Output output) { output_ = std::move(output); }
    // An output that drops everything (Go's io.Discard).
    static Output Discard();
    // Standard error.
    static Output StandardError();
    // Replaces the usage printer (Go's FlagSet.Usage); none: "Usage of <name>:" and the defaults.
    void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
    // One entry per flag in name order, as Go prints them.
    void PrintDefaults() const;
    // Writes to the set's output.
    void Print(std::string_view text) const;

private:
    struct Flag {
        std::string name;
        std::string usage;
        std::string defaultValue;
        bool isBool = false;
        std::string* text = nullptr;
        bool* boolean = nullptr;
    };
    Result<bool> parseOne();
    Error failf(std::string message);
    void usage() const;

    std::string name_;
    std::map<std::string, Flag> formal_;
    std::vector<std::string> args_;
    bool parsed_ = false;
    Output output_;
    std::function<void()> usage_;
    std::vector<std::unique_ptr<std::string>> ownedStrings_;
    std::vector<std::unique_ptr<bool>> ownedBools_;
};

}  // namespace tarvelon::platform::gostd
