#include "common/reporting/symbol_demangler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/reporting/call_stack.h"
#include "platform/foundation/source_location.h"
#include "testing/matchers.h"

namespace tarvelon::common {

// External linkage, so that the test executable exports it and its frame has a name.
[[gnu::noinline]] std::vector<std::string> callStackFromNamedFunction() {
    auto lines = callStackSymbols();
    asm volatile("");  // keeps the call above from becoming a tail call
    return lines;
}

namespace {

TEST(SymbolDemangler, DemanglesWithTheRuntimeDemangler) {
    const SymbolDemangler demangler;
    EXPECT_EQ(demangler.demangle("_Z3fooi"), "foo(int)");
    EXPECT_EQ(demangler.demangle("_ZNSt6vectorIiSaIiEE9push_backERKi"),
              "std::vector<int, std::allocator<int> >::push_back(int const&)");
    // Names the runtime cannot read give none, not an error.
    EXPECT_EQ(demangler.demangle("main"), std::nullopt);
    EXPECT_EQ(demangler.demangle("0x55d0c0de0000"), std::nullopt);
    EXPECT_EQ(demangler.demangle(""), std::nullopt);
}

TEST(SymbolDemangler, MissingFunctionFailsWithTheLinkersText) {
    EXPECT_THAT(
        [] { SymbolDemangler demangler("tarvelon_no_such_demangler"); },
        testing::ThrowsErrorCase(SymbolDemangler::Errors::dlsym, ::testing::HasSubstr("tarvelon_no_such_demangler")));
    EXPECT_STREQ(SymbolDemangler::caseName(SymbolDemangler::Errors::dlsym), "dlsym");
}

TEST(CallStack, LinesHaveTheSixPartLayoutAndStartAtTheCaller) {
    const auto lines = callStackFromNamedFunction();
    ASSERT_GE(lines.size(), 2u);
    // "0   common_tests   0x000055d0c0de1234 _ZN8tarvelon6common26callStackFromNamedFunctionEv + 28"
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < lines[0].size();) {
        while (i < lines[0].size() && lines[0][i] == ' ') ++i;
        const std::size_t start = i;
        while (i < lines[0].size() && lines[0][i] != ' ') ++i;
        if (i > start) parts.push_back(lines[0].substr(start, i - start));
    }
    ASSERT_EQ(parts.size(), 6u) << lines[0];
    EXPECT_EQ(parts[0], "0");
    EXPECT_EQ(parts[1], "common_tests");
    EXPECT_EQ(parts[2].substr(0, 2), "0x");
    EXPECT_EQ(SymbolDemangler().demangle(parts[3]), "tarvelon::common::callStackFromNamedFunction[abi:cxx11]()");
    EXPECT_EQ(parts[4], "+");
}

TEST(CallStack, FileIdentifiers) {
    EXPECT_EQ(fileID(platform::foundation::SourceLocation::current().file_name()), "common/symbol_demangler_test.cpp");
    EXPECT_EQ(fileID("app/daemon/run_loop.cpp"), "app/run_loop.cpp");
    EXPECT_EQ(fileID("../../app/daemon/run_loop.cpp"), "app/run_loop.cpp");
    EXPECT_EQ(fileID("/usr/include/c++/12/bits/vector.tcc"), "bits/vector.tcc");
    EXPECT_EQ(fileID("main.cpp"), "main.cpp");
}

}  // namespace
}  // namespace tarvelon::common
