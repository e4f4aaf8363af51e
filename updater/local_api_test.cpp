#include "updater/local_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>

#include "testing/temp_root.h"
#include "updater/updater.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::updater {
namespace {

namespace gostd = platform::gostd;
using ::testing::Contains;

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// An endpoint on an ephemeral port whose clock only moves when a test moves it.
class LocalApiTest : public ::testing::Test {
protected:
    LocalApiTest() : store_(root_.path() + "/TarvelonUpdater.state") {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    void start(bool withUpdater = true, health::StatusFunction status = {}) {
        LocalApiOptions options;
        options.port = 0;
        options.agentDirectory = root_.path();
        options.state = withUpdater ? &store_ : nullptr;
        options.status = status ? std::move(status)
                                : [](const vlib::context::Context&, const std::string&) -> gostd::Result<std::string> {
            return std::string("not running");
        };
        options.clock = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks_.load()));
        };
        options.now = [] { return gostd::Time::fromUnix(kNow).inUTC(); };
        api_ = std::make_unique<LocalApi>(std::move(options));
        ASSERT_FALSE(api_->Start());
        client_ = std::make_unique<httplib::Client>("http://" + api_->address());
    }
    void advance(std::chrono::milliseconds by) { ticks_ += by.count(); }
    // Dates the given number of hours before now.
    void setDates(double surveyHours, double tasksHours, double updateHours, double errorsHours) {
        auto ago = [](double hours) {
            return "\"" +
                   gostd::formatRFC3339(gostd::Time::fromUnix(kNow - static_cast<std::int64_t>(hours * 3600)).inUTC()) +
                   "\"";
        };
        root_.writeFile("/TarvelonAgent.state", "{\"survey_upload_date\": " + ago(surveyHours) +
                                                    ", \"task_check_date\": " + ago(tasksHours) + "}");
        store_.Update([&](UpdaterState& state) {
            state.UpdateCheckDate = gostd::Time::fromUnix(kNow - static_cast<std::int64_t>(updateHours * 3600)).inUTC();
            state.ErrorUploadDate = gostd::Time::fromUnix(kNow - static_cast<std::int64_t>(errorsHours * 3600)).inUTC();
        });
    }

    tarvelon::testing::TempRoot root_;
    UpdaterStateStore store_;
    std::atomic<std::int64_t> ticks_{1'000'000};
    std::unique_ptr<LocalApi> api_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(LocalApiTest, HealthIsOneLineOfJsonAndEveryOtherPathAnswersOk) {
    setDates(1, 2, 3, 4);
    start();
    auto health = client_->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(
        health->body,
        R"({"status":"healthy","service_health":{"agent":{"name":"com.tarvelon.TarvelonAgent","state":"not running"},)"
        R"("updater":{"name":"com.tarvelon.TarvelonUpdater","state":"not running"}},)"
        R"("versions":{"agent":"0.14.182","updater":"0.14.182"},)"
        R"("connectivity":{"errors":"2027-01-15T04:00:00Z","survey":"2027-01-15T07:00:00Z",)"
        R"("tasks":"2027-01-15T06:00:00Z","update":"2027-01-15T05:00:00Z"}})"
        "\n");
    advance(std::chrono::seconds(1));
    auto other = client_->Get("/status/x");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, "OK");
    auto posted = client_->Post("/health", "", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->body, health->body);
}

TEST_F(LocalApiTest, TwoRequestsPassInOneInstantAndAFourthOfASecondRefillsOne) {
    start();
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i) statuses.push_back(client_->Get("/")->status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
    auto refused = client_->Get("/health");
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->body, "Too Many Requests\n");
    advance(std::chrono::milliseconds(250));
    EXPECT_EQ(client_->Get("/")->status, 200);
    EXPECT_EQ(client_->Get("/")->status, 429);
}

TEST_F(LocalApiTest, OldOrMissingDatesMakeTheStatusDegraded) {
    struct Row {
        const char* name;
        double survey, tasks, update, errors;
        const char* status;
    };
    const std::vector<Row> rows = {
        {"all within 48 hours", 47, 1, 1, 1, "healthy"},
        {"an old task check", 1, 49, 1, 1, "degraded"},
        {"an old error report", 1, 1, 1, 48.5, "degraded"},
    };
    start();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setDates(row.survey, row.tasks, row.update, row.errors);
        EXPECT_EQ(api_->health().Status, row.status);
    }
    // A freshly registered agent that never uploaded a survey.
    std::filesystem::remove(root_.path() + "/TarvelonAgent.state");
    LocalApi fresh({.port = 0,
                    .agentDirectory = root_.path() + "/none",
                    .state = &store_,
                    .status = [](const vlib::context::Context&, const std::string&) -> gostd::Result<std::string> {
                        return std::string("running");
                    },
                    .clock = {},
                    .now = {}});
    vlib::log::fakes::LogCapture capture;
    const healthStatus status = fresh.health();
    EXPECT_EQ(status.Status, "degraded");
    EXPECT_TRUE(status.Connectivity.at("survey").isZero());
    EXPECT_THAT(capture.entries(), Contains("info connectivity degraded"));
}

TEST_F(LocalApiTest, AMissingUpdaterAnswers500) {
    start(false);
    auto health = client_->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 500);
    EXPECT_EQ(health->body, "");
}

TEST_F(LocalApiTest, ACorruptAgentStateKeepsTheLastDates) {
    setDates(1, 2, 3, 4);
    start();
    const auto first = api_->getConnectivity();
    root_.writeFile("/TarvelonAgent.state", "{\"survey_upload_date\": ");
    EXPECT_EQ(gostd::formatRFC3339(api_->getConnectivity().at("survey")), gostd::formatRFC3339(first.at("survey")));
}

}  // namespace
}  // namespace tarvelon::updater
