#include "platform/gostd/flag.h"

#include <gtest/gtest.h>

namespace tarvelon::platform::gostd {
namespace {

struct Parsed {
    std::string account;
    bool force = false;
    std::vector<std::string> rest;
    std::string output;
    std::optional<std::string> error;
};

Parsed parse(const std::vector<std::string>& arguments) {
    FlagSet set("AgentConfigure");
    Parsed result;
    set.StringVar(&result.account, "account-key", "", "The account key to use for this agent");
    set.BoolVar(&result.force, "force", false, "Force overwriting the current agent configuration");
    set.SetOutput([&](std::string_view text) { result.output += text; });
    if (auto parsed = set.Parse(arguments); !parsed) result.error = parsed.error().text();
    result.rest = set.Args();
    return result;
}

const std::string kUsage =
    "Usage of AgentConfigure:\n"
    "  -account-key string\n"
    "    \tThe account key to use for this agent\n"
    "  -force\n"
    "    \tForce overwriting the current agent configuration\n";

TEST(FlagSet, FormsAndStopRulesAsGo) {
    struct Row {
        std::vector<std::string> arguments;
        std::string account;
        bool force;
        std::vector<std::string> rest;
    };
    const std::vector<Row> rows = {
        {{"-account-key", "k"}, "k", false, {}},
        {{"--account-key", "k"}, "k", false, {}},
        {{"-account-key=k=v"}, "k=v", false, {}},
        {{"--account-key="}, "", false, {}},
        {{"-account-key", "-force"}, "-force", false, {}},
        {{"-force", "install"}, "", true, {"install"}},
        {{"-force=false", "-force"}, "", true, {}},
        {{"-force=0"}, "", false, {}},
        {{"-force", "false"}, "", true, {"false"}},
        {{"install", "-force"}, "", false, {"install", "-force"}},
        {{"--", "-force"}, "", false, {"-force"}},
        {{"-", "-force"}, "", false, {"-", "-force"}},
        {{}, "", false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        const Parsed parsed = parse(row.arguments);
        EXPECT_EQ(parsed.error, std::nullopt);
        EXPECT_EQ(parsed.account, row.account);
        EXPECT_EQ(parsed.force, row.force);
        EXPECT_EQ(parsed.rest, row.rest);
        EXPECT_EQ(parsed.output, "");
    }
}

TEST(FlagSet, ErrorsPrintGoTextsAndTheUsage) {
    struct Row {
        std::vector<std::string> arguments;
        std::string error;
        std::string output;
    };
    const std::vector<Row> rows = {
        {{"-bogus"}, "flag provided but not defined: -bogus", "flag provided but not defined: -bogus\n" + kUsage},
        {{"--bogus=1"}, "flag provided but not defined: -bogus", "flag provided but not defined: -bogus\n" + kUsage},
        {{"-account-key"}, "flag needs an argument: -account-key", "flag needs an argument: -account-key\n" + kUsage},
        {{"-force=maybe"},
         "invalid boolean value \"maybe\" for -force: parse error",
         "invalid boolean value \"maybe\" for -force: parse error\n" + kUsage},
        {{"---x"}, "bad flag syntax: ---x", "bad flag syntax: ---x\n" + kUsage},
        {{"-=x"}, "bad flag syntax: -=x", "bad flag syntax: -=x\n" + kUsage},
        {{"-h"}, "flag: help requested", kUsage},
        {{"-help", "-bogus"}, "flag: help requested", kUsage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.arguments));
        const Parsed parsed = parse(row.arguments);
        EXPECT_EQ(parsed.error, row.error);
        EXPECT_EQ(parsed.output, row.output);
    }
    // The help request is the sentinel callers test for.
    FlagSet set("x");
    set.SetOutput(FlagSet::Discard());
    auto parsed = set.Parse({"--help"});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().is(ErrHelp()));
}

TEST(FlagSet, DefaultsAndShortNamesInTheUsage) {
    FlagSet set("diagnose");
    std::string output;
    set.SetOutput([&](std::string_view text) { output += text; });
    std::string* path = set.String("output", "tarvelon_diagnose_result.log", "path to write diagnostic log results");
    set.StringVar(path, "o", "tarvelon_diagnose_result.log", "shorthand for --output");
    bool* verbose = set.Bool("v", true, "a `level` of detail\nsecond line");
    EXPECT_EQ(*path, "tarvelon_diagnose_result.log");
    EXPECT_TRUE(*verbose);
    set.PrintDefaults();
    EXPECT_EQ(
        output,
        "  -o string\n    \tshorthand for --output (default \"tarvelon_diagnose_result.log\")\n"
        "  -output string\n    \tpath to write diagnostic log results (default \"tarvelon_diagnose_result.log\")\n"
        "  -v level\n    \ta level of detail\n    \tsecond line (default true)\n");

    ASSERT_TRUE(set.Parse({"-o", "x.log", "extra"}));
    EXPECT_EQ(*path, "x.log");
    EXPECT_EQ(set.Args(), std::vector<std::string>{"extra"});
    EXPECT_TRUE(set.Parsed());

    FlagSet custom("c");
    std::string printed;
    custom.SetOutput([&](std::string_view text) { printed += text; });
    custom.SetUsage([&] { custom.Print("custom usage\n"); });
    EXPECT_FALSE(custom.Parse({"-x"}));
    EXPECT_EQ(printed, "flag provided but not defined: -x\ncustom usage\n");
}

}  // namespace
}  // namespace tarvelon::platform::gostd
