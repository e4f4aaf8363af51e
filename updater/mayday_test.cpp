#include "updater/mayday.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/foundation/base64.h"
#include "platform/foundation/file_system.h"
#include "testing/matchers.h"
#include "testing/update_server.h"
#include "vlib/log/log_capture.h"
#include "vlib/useragent/useragent.h"

namespace tarvelon::updater::mayday {
namespace {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;
using tarvelon::testing::ErrorText;
using tarvelon::testing::TestPortal;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kSince = 1'800'000'000;  // 2027-01-15T08:00:00Z

std::string line(const std::string& level, const std::string& category, std::int64_t unix, const std::string& message) {
    std::string text = R"({"level":")" + level + "\"";
    if (!category.empty()) text += R"(,"category":")" + category + "\"";
    text += R"(,"time":")" + gostd::formatRFC3339(gostd::Time::fromUnix(unix).inUTC()) + R"(","message":")" + message +
            "\"}\n";
    return text;
}

class MaydayTest : public ::testing::Test {
protected:
    MaydayTest() { directory_ = root_.makeDirectory("/logs"); }
    std::string write(const std::string& name, const std::string& text) {
        return root_.writeFile("/logs/" + name, text);
    }

    tarvelon::testing::TempRoot root_;
    std::string directory_;
};

TEST_F(MaydayTest, CountsNewCategorisedErrorsPerFileInLogOrder) {
    const std::string duplicate = line("error", "ping", kSince + 5, "unable to ping: EOF");
    const std::string agent =
        line("error", "network error", kSince + 1, "unable to reach portal\\nsecond line") + duplicate + duplicate +
        line("warn", "ping", kSince + 9, "only a warning") + line("error", "", kSince + 9, "no category") +
        line("error", "ping", kSince, "at the reference") + line("error", "ping", kSince - 1, "before it") +
        "plain text written by someone else\n" + R"({"level":"error","category":"x","time":"yesterday"})" + "\n" +
        line("error", "survey", kSince + 3, "\\nstarts with a line feed");
    const std::vector<std::string> logs = {write("TarvelonAgent.log", agent), directory_ + "/Oxa/Oxa.log",
                                           write("TarvelonUpdater.log", duplicate), directory_ + "/vUpdate.log"};
    vlib::log::fakes::LogCapture capture;
    const Params found = Scan(logs, gostd::Time::fromUnix(kSince));
    ASSERT_EQ(found.Errors.size(), 4u);
    EXPECT_THAT(
        std::vector<Error>(found.Errors.begin(), found.Errors.begin() + 3),
        UnorderedElementsAre(Error{"network error", "unable to reach portal", 1},
                             Error{"ping", "unable to ping: EOF", 2}, Error{"survey", "\nstarts with a line feed", 1}));
    // The same line in another file is another entry, after the first file's.
    EXPECT_EQ(found.Errors[3], (Error{"ping", "unable to ping: EOF", 1}));
    // Missing logs are no warning.
    for (const auto& entry : capture.entries()) EXPECT_NE(entry.rfind("warn ", 0), 0u) << entry;

    // A first run (zero reference) counts every error line.
    const auto all = parse(logs[0], gostd::Time());
    std::int64_t total = 0;
    for (const auto& error : all) total += error.Count;
    EXPECT_EQ(total, 6);
}

TEST_F(MaydayTest, AnOverlongLineEndsTheFileAndAFifoIsNotWaitedFor) {
    const std::string before = line("error", "before", kSince + 1, "counted");
    const std::string after = line("error", "after", kSince + 1, "never read");
    const std::string path =
        write("long.log", before + line("info", "", kSince, std::string(kMaxLineBytes, 'x')) + after);
    EXPECT_EQ(parse(path, gostd::Time::fromUnix(kSince)), (std::vector<Error>{{"before", "counted", 1}}));
    // Just under the limit is one line like any other.
    const std::string fits = write("fits.log", line("error", "big", kSince + 1, std::string(60000, 'y')) + after);
    EXPECT_EQ(parse(fits, gostd::Time::fromUnix(kSince)).size(), 2u);

    const std::string fifo = directory_ + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(parse(fifo, gostd::Time()).empty());
    const std::string link = directory_ + "/link.log";
    std::filesystem::create_symlink(path, link);
    EXPECT_TRUE(parse(link, gostd::Time()).empty());
}

TEST(MaydayTruncate, KeepsTheFirstLine) {
    EXPECT_EQ(truncate("one\ntwo"), "one");
    EXPECT_EQ(truncate("whole"), "whole");
    EXPECT_EQ(truncate("\nstarts"), "\nstarts");
    EXPECT_EQ(truncate(""), "");
}

// A copy of sleep under a chosen file name, running until the object goes.
class NamedProcess {
public:
    NamedProcess(const std::string& folder, const std::string& name) {
        const std::string path = folder + "/" + name;
        std::filesystem::copy_file("/bin/sleep", path);
        ::chmod(path.c_str(), 0755);
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("600"), nullptr};
        char* envp[] = {nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp), 0);
    }
    ~NamedProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = 0;
};

TEST(MaydayStatus, FlagsFollowProcessNames) {
    tarvelon::testing::TempRoot root;
    const std::string folder = root.makeDirectory("/bin");
    const NamedProcess updater(folder, "TarvelonUpdater");
    const NamedProcess agent(folder, "tarvelonagent");
    const NamedProcess application(folder, "Tarvelon");
    const NamedProcess extension(folder, "com.tarvelon.sysext");
    const Status flags = status();
    EXPECT_TRUE(flags.Updater);
    EXPECT_TRUE(flags.BaseAgent);
    EXPECT_TRUE(flags.OxaAgent);
    EXPECT_TRUE(flags.OrviMon);
}

class MaydaySubmit : public ::testing::Test {
protected:
    testing::UpdateServer environment_;
    std::string url_ = environment_.portal.agentAPIURL() + "/mayday";
};

TEST_F(MaydaySubmit, PostsStatusAndErrorsWithBasicAuthorisation) {
    vlib::useragent::Initialize("TarvelonUpdater", "0.14.182", "darwin");
    const Status flags{true, false, true, false};
    EXPECT_FALSE(Submit(url_, 42, "secret", flags, {{"ping", "unable to ping", 2}}));
    const auto requests = environment_.portal.journal(TestPortal::Route::mayday);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"status":{"updater":true,"base_agent":false,"oxa_agent":true,"orvimon":false},)"
                                R"("errors":[{"type":"ping","value":"unable to ping","count":2}]})");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + fnd::base64Encode("42:secret"));
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "TarvelonUpdater/0.14.182 (darwin; amd64)");

    environment_.portal.enqueue(TestPortal::Route::mayday, TestPortal::Reply(500));
    EXPECT_THAT(Submit(url_, 42, "secret", flags, {{"ping", "x", 1}}),
                ::testing::Optional(ErrorText("unable to POST " + url_ + ": 500 Internal Server Error")));
    environment_.portal.enqueue(TestPortal::Route::mayday, TestPortal::Reply(201));
    EXPECT_TRUE(Submit(url_, 42, "secret", flags, {{"ping", "x", 1}}));
}

TEST_F(MaydaySubmit, ValidatesBeforeSending) {
    struct Row {
        std::uint32_t id;
        std::string key;
        std::vector<Error> errors;
        const char* text;
    };
    for (const Row& row : std::vector<Row>{
             {0, "k", {{"a", "b", 1}}, "unable to validate critical errors: missing agent ID"},
             {1, "", {{"a", "b", 1}}, "unable to validate critical errors: missing API key"},
             {1, "k", {}, "unable to validate critical errors: missing errors"},
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_THAT(Submit(url_, row.id, row.key, {}, row.errors), ::testing::Optional(ErrorText(row.text)));
    }
    EXPECT_TRUE(environment_.portal.journal().empty());
}

}  // namespace
}  // namespace tarvelon::updater::mayday
