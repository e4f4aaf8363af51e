#include "vlib/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>

#include "vlib/log/test_writers.h"

namespace tarvelon::vlib::log {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;

// 2026-12-15T19:32:30.123Z
const fnd::Clock kFixedClock = [] { return fnd::Date::fromUnixTime(1797363150.123); };

void useZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

// A logger on a redacting writer over memory, at a fixed time.
struct LocalLogger {
    std::shared_ptr<fakes::MemoryWriter> out = std::make_shared<fakes::MemoryWriter>();
    std::shared_ptr<RedactWriter> writer = NewRedactWriter(out, {});
    StructuredLogger logger{writer, static_cast<int>(Level::info), kFixedClock};
};

// The process-wide logger pointed at memory for one test, and put back afterwards.
class GlobalLog : public ::testing::Test {
protected:
    void SetUp() override {
        SetOutput(out);
        SetLevel(0);
        SetTimestampFunc(kFixedClock);
        GlobalRedactWriter().SetSecrets({});
        useZone("UTC");
    }
    void TearDown() override {
        SetOutput(StandardError());
        SetLevel(0);
        SetTimestampFunc({});
        GlobalRedactWriter().SetSecrets({});
    }
    std::shared_ptr<fakes::MemoryWriter> out = std::make_shared<fakes::MemoryWriter>();
};

TEST(Logger, WritesExactLinesInUTC) {
    useZone("UTC");
    LocalLogger l;
    l.logger.Warn().Str("category", "ping").Str("component", "agent").Msg("ping failed");
    l.logger.Info().Int("size", -5).Uint("suppressed", 3).Float("ratio", 0.5).Err(gostd::Error("boom")).Msg("m");
    l.logger.Error().Float("big", 1e21).Float("small", 1e-7).Float("whole", 100).Msg("floats");
    EXPECT_EQ(
        l.out->writes(),
        (std::vector<std::string>{
            R"({"level":"warn","category":"ping","component":"agent","time":"2026-12-15T19:32:30Z","message":"ping failed"})"
            "\n",
            R"({"level":"info","size":-5,"suppressed":3,"ratio":0.5,"error":"boom","time":"2026-12-15T19:32:30Z","message":"m"})"
            "\n",
            R"({"level":"error","big":1e+21,"small":1e-07,"whole":100,"time":"2026-12-15T19:32:30Z","message":"floats"})"
            "\n",
        }));
}

TEST(Logger, WritesLocalTimeWithItsOffset) {
    useZone("<+01>-1");
    LocalLogger l;
    l.logger.Info().Str("agent_id", "42").Msg("registered");
    EXPECT_EQ(l.out->text(),
              R"({"level":"info","agent_id":"42","time":"2026-12-15T20:32:30+01:00","message":"registered"})"
              "\n");
}

TEST(Logger, LeavesOutAnEmptyMessageAndAMissingError) {
    useZone("UTC");
    LocalLogger l;
    l.logger.Info().Str("category", "c").Send();
    l.logger.Warn().Err(std::optional<gostd::Error>()).Msg("");
    EXPECT_EQ(l.out->writes(), (std::vector<std::string>{
                                   R"({"level":"info","category":"c","time":"2026-12-15T19:32:30Z"})"
                                   "\n",
                                   R"({"level":"warn","time":"2026-12-15T19:32:30Z"})"
                                   "\n",
                               }));
}

TEST(Logger, EscapesTextsAsJSON) {
    useZone("UTC");
    LocalLogger l;
    l.logger.Info().Str("path", "/Library/x y").Msg("q\" b\\ n\n t\t c\x01 bad\xff é ☺ <>&");
    EXPECT_EQ(
        l.out->text(),
        R"({"level":"info","path":"/Library/x y","time":"2026-12-15T19:32:30Z","message":"q\" b\\ n\n t\t c\u0001 bad\ufffd é ☺ <>&"})"
        "\n");
}

TEST(Logger, WritesAnEventOnceAndDisabledEventsNotAtAll) {
    LocalLogger l;
    Event event = l.logger.Info();
    event.Msg("once");
    event.Msg("twice");
    Event disabled = l.logger.Debug();
    EXPECT_FALSE(disabled.Enabled());
    disabled.Str("k", "v").Msg("never");
    EXPECT_EQ(l.out->writes().size(), 1u);
}

TEST_F(GlobalLog, LevelTableDecidesWhatIsWritten) {
    const auto writeAll = [] {
        Trace("t");
        Tracef("%s", "t");
        Debug("d");
        Debugf("%s", "d");
        Info("i");
        Infof("%s", "i");
        Warn("w");
        Warnf("%s", "w");
        Error("e");
        Errorf("%s", "e");
    };
    const std::pair<int, std::vector<std::string>> table[] = {
        {-3, {}},
        {-2, {"trace", "trace", "debug", "debug", "info", "info", "warn", "warn", "error", "error"}},
        {-1, {"debug", "debug", "info", "info", "warn", "warn", "error", "error"}},
        {0, {"info", "info", "warn", "warn", "error", "error"}},
        {1, {"warn", "warn", "error", "error"}},
        {2, {"error", "error"}},
        {3, {}},
    };
    for (const auto& [level, expected] : table) {
        auto memory = std::make_shared<fakes::MemoryWriter>();
        SetOutput(memory);
        SetLevel(level);
        EXPECT_EQ(Logger().level(), level);
        writeAll();
        std::vector<std::string> levels;
        for (const auto& line : memory->writes()) {
            const auto start = line.find("\"level\":\"") + 9;
            levels.push_back(line.substr(start, line.find('"', start) - start));
        }
        EXPECT_EQ(levels, expected) << "level " << level;
    }
}

TEST_F(GlobalLog, DisabledCallsFormatNothing) {
    struct Counting {
        int* calls;
        std::string String() const {
            ++*calls;
            return "x";
        }
    };
    int calls = 0;
    Debug(Counting{&calls});
    Debugf("%v", Counting{&calls});
    Logger().Debug().Msgf("%v", Counting{&calls});
    EXPECT_EQ(calls, 0);
    Info(Counting{&calls});
    EXPECT_EQ(calls, 1);
}

TEST_F(GlobalLog, MessagesFollowGosPrintRules) {
    const gostd::Error boom("boom");
    Info("a", 1, 2, "b");
    Infof("%q failed: %w", "open", boom);
    Error(boom);
    Warn();
    const std::string t = "\"time\":\"2026-12-15T19:32:30Z\"";
    EXPECT_EQ(out->writes(), (std::vector<std::string>{
                                 "{\"level\":\"info\"," + t + ",\"message\":\"a1 2b\"}\n",
                                 "{\"level\":\"info\"," + t + ",\"message\":\"\\\"open\\\" failed: boom\"}\n",
                                 "{\"level\":\"error\"," + t + ",\"message\":\"boom\"}\n",
                                 "{\"level\":\"warn\"," + t + "}\n",
                             }));
}

TEST_F(GlobalLog, NoLineShowsARegisteredSecret) {
    const std::string key = "k3y-0f-the-agent";
    GlobalRedactWriter().AddSecrets({key});
    Logger().Error().Str("api_key", key).Err(gostd::Errorf("unable to verify %s", key)).Msgf("%s and %s", key, key);
    Infof("key=%s", key);
    const std::string text = out->text();
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(
        text,
        R"({"level":"error","api_key":"[REDACTED]","error":"unable to verify [REDACTED]","time":"2026-12-15T19:32:30Z","message":"[REDACTED] and [REDACTED]"})"
        "\n"
        R"({"level":"info","time":"2026-12-15T19:32:30Z","message":"key=[REDACTED]"})"
        "\n");
}

TEST_F(GlobalLog, SecretsAreMatchedOnTheEscapedLine) {
    // A secret holding characters that JSON escapes appears escaped in the line, so its raw bytes
    // are not there to be found.
    GlobalRedactWriter().AddSecrets({"ab\"cd", "ef\\gh", "plain"});
    Info("ab\"cd ef\\gh plain");
    EXPECT_EQ(out->text(), R"({"level":"info","time":"2026-12-15T19:32:30Z","message":"ab\"cd ef\\gh [REDACTED]"})"
                           "\n");
}

TEST_F(GlobalLog, SetOutputClosesFilesButNeverStandardStreams) {
    auto first = std::make_shared<fakes::MemoryWriter>();
    SetOutput(first);
    SetOutput(StandardError());
    EXPECT_EQ(first->closed(), 1);
    SetOutput(StandardError());
    SetOutput(StandardOutput());
    SetOutput(out);
    EXPECT_NE(::fcntl(STDERR_FILENO, F_GETFD), -1);
    EXPECT_NE(::fcntl(STDOUT_FILENO, F_GETFD), -1);
    Info("still here");
    EXPECT_EQ(out->writes().size(), 1u);
}

TEST_F(GlobalLog, AWriteFailureIsReportedOnStandardError) {
    SetOutput(std::make_shared<fakes::FailingWriter>());
    ::testing::internal::CaptureStderr();
    Info("lost");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "log: could not write event: disk on fire\n");
}

TEST(LogDeathTest, FatalfWritesAnErrorLineThenEndsWithTheCode) {
    useZone("UTC");
    // The line goes to standard error, the destination at start.
    EXPECT_EXIT(
        {
            SetTimestampFunc(kFixedClock);
            Fatalf(3, "unable to %s: %d", "start", 7);
        },
        ::testing::ExitedWithCode(3),
        R"(^\{"level":"error","time":"2026-12-15T19:32:30Z","message":"unable to start: 7"\}
$)");
    EXPECT_EXIT(Fatal(2, "bye"), ::testing::ExitedWithCode(2), R"("level":"error".*"message":"bye")");
    // Silenced logging still ends the process, without a line.
    EXPECT_EXIT(
        {
            SetLevel(3);
            Fatal(5, "quiet");
        },
        ::testing::ExitedWithCode(5), "^$");
}

}  // namespace
}  // namespace tarvelon::vlib::log
