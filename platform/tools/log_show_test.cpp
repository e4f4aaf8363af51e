#include "platform/tools/log_show.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/foundation/json.h"

namespace tarvelon::platform::tools {
namespace {

namespace fnd = platform::foundation;

oslog::LogStoreEntry entry(std::string subsystem, std::string process, int level = 3) {
    oslog::LogStoreEntry made;
    made.subsystem = std::move(subsystem);
    made.process = std::move(process);
    made.level = level;
    return made;
}

TEST(LogShowPredicate, TheExportTasksFormsSelectBySubsystemOrProcessName) {
    const std::string single = R"((subsystem == "com.tarvelon.app") or process like "com.tarvelon.*")";
    const std::string both =
        R"((subsystem IN {"com.tarvelon.app", "com.tarvelon.sysext", "com.tarvelon.Velmora"}) or process like )"
        R"("com.tarvelon.*")";
    struct Case {
        const std::string* predicate;
        oslog::LogStoreEntry entry;
        bool matches;
    };
    const Case cases[] = {
        {&single, entry("com.tarvelon.app", "TarvelonAgent"), true},
        {&single, entry("com.tarvelon.sysext", "TarvelonAgent"), false},
        {&single, entry("com.apple.x", "com.tarvelon.sysext"), true},
        {&single, entry("com.apple.x", "com.tarvelon"), false},
        {&single, entry("com.tarvelon.APP", "launchd"), false},
        {&both, entry("com.tarvelon.Velmora", "Velmora"), true},
        {&both, entry("com.tarvelon.sysext", "x"), true},
        {&both, entry("com.tarvelon.velmora", "x"), false},
        {&both, entry("", "com.tarvelon.app.helper"), true},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto predicate = parseShowPredicate(*c.predicate, error);
        ASSERT_NE(predicate, nullptr) << error;
        EXPECT_EQ(predicate->matches(c.entry), c.matches)
            << *c.predicate << " / " << c.entry.subsystem << " / " << c.entry.process;
    }

    std::string error;
    const auto combined =
        parseShowPredicate(R"(not (category == "a" || sender CONTAINS "lib") && process != "x")", error);
    ASSERT_NE(combined, nullptr) << error;
    auto other = entry("s", "y");
    other.category = "b";
    other.sender = "/usr/bin/tool";
    EXPECT_TRUE(combined->matches(other));
    other.sender = "/usr/lib/libx";
    EXPECT_FALSE(combined->matches(other));
}

TEST(LogShowPredicate, MalformedTextsAreRefused) {
    for (const char* text : {"", "subsystem", R"(subsystem == )", R"(subsystem == "a)", R"(pid == "1")",
                             R"(subsystem IN {})", R"(subsystem IN {"a" "b"})", R"((subsystem == "a")",
                             R"(subsystem == "a" or)", R"(subsystem ~ "a")", R"(subsystem == "a" "b")"}) {
        std::string error;
        EXPECT_EQ(parseShowPredicate(text, error), nullptr) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(LogShowTime, AcceptsTheToolsFormsAndRefusesOthers) {
    struct tm civil {};
    civil.tm_year = 124;
    civil.tm_mon = 4;
    civil.tm_mday = 1;
    civil.tm_hour = 8;
    const std::int64_t eightUTC = static_cast<std::int64_t>(::timegm(&civil)) * 1'000'000'000;
    EXPECT_EQ(parseShowTime("2024-05-01 10:00:00+0200"), eightUTC);
    EXPECT_EQ(parseShowTime("2024-05-01 03:00:00-05:00"), eightUTC);
    EXPECT_EQ(parseShowTime("2024-05-01T08:00:00.25Z"), eightUTC + 250'000'000);
    civil.tm_hour = 0;
    civil.tm_isdst = -1;
    EXPECT_EQ(parseShowTime("2024-05-01"), static_cast<std::int64_t>(::mktime(&civil)) * 1'000'000'000);
    for (const char* text : {"yesterday", "2024-13-01", "2024-05-01 10:00", "2024/05/01", "2024-05-01 10:00:00+2",
                             "2024-05-01 10:00:00.", "2024-05-01 25:00:00"}) {
        EXPECT_FALSE(parseShowTime(text)) << text;
    }
}

TEST(LogShowArguments, FlagsLevelsAndErrors) {
    std::string error;
    auto options = parseShowArguments({"--info", "--predicate", R"(subsystem == "a")", "--start", "2024-05-01", "--end",
                                       "2024-05-02", "--style", "json"},
                                      error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->style, "json");
    EXPECT_TRUE(options->start && options->end && *options->start < *options->end);
    EXPECT_TRUE(levelShown(*options, 2));
    EXPECT_FALSE(levelShown(*options, 1));
    for (const int level : {0, 3, 4, 5, 9}) EXPECT_TRUE(levelShown(*options, level)) << level;

    const std::vector<std::string> bad[] = {
        {"--start"}, {"--start", "soon"}, {"--predicate", "x =="}, {"--last", "1h"}};
    for (const auto& args : bad) {
        error.clear();
        EXPECT_FALSE(parseShowArguments(args, error)) << args.front();
        EXPECT_FALSE(error.empty());
    }
}

TEST(LogShowJSON, PrintsAnArrayOfEntryObjects) {
    EXPECT_EQ(formatShowJSON({}), "[]\n");
    auto first = entry("com.tarvelon.app", "TarvelonAgent", 4);
    first.composedMessage = "quote \" backslash \\ line\nend \x01";
    first.processIdentifier = 42;
    auto second = entry("com.tarvelon.sysext", "com.tarvelon.sysext", 1);
    const auto tree = fnd::parseJSON(formatShowJSON({first, second}));
    const auto& items = tree.asArray();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].find("eventMessage")->asString(), first.composedMessage);
    EXPECT_EQ(items[0].find("messageType")->asString(), "Error");
    EXPECT_EQ(items[0].find("processID")->asInteger(), 42);
    EXPECT_EQ(items[0].find("subsystem")->asString(), "com.tarvelon.app");
    EXPECT_EQ(items[1].find("messageType")->asString(), "Debug");
    EXPECT_EQ(items[1].find("eventType")->asString(), "logEvent");
}

}  // namespace
}  // namespace tarvelon::platform::tools
