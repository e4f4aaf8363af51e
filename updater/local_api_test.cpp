#include "updater/local_api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/temp_root.h"
#include "updater/updater.h"
#include "vlib/log/log_capture.h"

namespace tarvelon::updater {
namespace {

namespace gostd = platform::gostd;
using ::testing::Contains;

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// A plain TCP connection to "127.0.0.1:<port>".
platform::foundation::FileDescriptor connectTo(const std::string& address) {
    platform::foundation::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the endpoint may close while a large request is still going in
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the endpoint sends within the time given, until it holds `enough` or the endpoint closes the
// connection (`closed` says which).
std::string receive(int fd, std::chrono::milliseconds within, std::string_view enough = {}, bool* closed = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string text;
    if (closed) *closed = false;
    while (enough.empty() || text.find(enough) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// An endpoint on an ephemeral port whose clock only moves when a test moves it.
class LocalApiTest : public ::testing::Test {
protected:
    LocalApiTest() : store_(root_.path() + "/TarvelonUpdater.state") {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    void start(bool withUpdater = true, health::StatusFunction status = {}, HttpLimits limits = {}) {
        LocalApiOptions options;
        options.limits = limits;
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

// Any local user can open connections and send nothing: they never hold up the health answer, also
// when they are more than the server keeps (the longest waiting goes).
TEST_F(LocalApiTest, IdleConnectionsNeverKeepHealthWaiting) {
    for (const std::size_t connections : {std::size_t{256}, std::size_t{4}}) {
        SCOPED_TRACE(connections);
        start(true, {}, HttpLimits{.maxConnections = connections});
        std::vector<platform::foundation::FileDescriptor> idle;
        for (int i = 0; i < 16; ++i) idle.push_back(connectTo(api_->address()));
        httplib::Client client("http://" + api_->address());
        client.set_connection_timeout(std::chrono::seconds(1));
        client.set_read_timeout(std::chrono::seconds(1));
        const auto begun = std::chrono::steady_clock::now();
        auto health = client.Get("/health");
        ASSERT_TRUE(health) << httplib::to_string(health.error());
        EXPECT_EQ(health->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
        advance(std::chrono::seconds(1));
    }
}

// Bytes no request can begin with, and a head beyond the bound, are answered at once and the
// connection closed; a request line that does not parse is refused as before.
TEST_F(LocalApiTest, MalformedOrOversizedRequestsAreAnsweredAndClosed) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 131 + 7) % 256 == '\n' ? 0 : (i * 131 + 7) % 256);
    const struct {
        const char* name;
        std::string request;
        const char* statusLine;
    } rows[] = {
        {"binary garbage", garbage, "HTTP/1.1 400 Bad Request\r\n"},
        {"no request line", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"an 8 MB header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8 << 20, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto connection = connectTo(api_->address());
        std::thread sender([&] { sendAll(connection.get(), row.request); });
        bool closed = false;
        const std::string answer = receive(connection.get(), std::chrono::seconds(3), "\x01", &closed);
        sender.join();
        EXPECT_TRUE(answer.starts_with(row.statusLine)) << answer.substr(0, 200);
        EXPECT_TRUE(closed);
    }
}

// The read limit runs from the accept to the end of a request's head; between requests on one
// connection the longer idle limit applies, and a request that arrives then is answered.
TEST_F(LocalApiTest, TheReadLimitRunsUntilAHeadAndTheIdleLimitBetweenRequests) {
    start(true, {}, HttpLimits{.read = std::chrono::milliseconds(300), .idle = std::chrono::seconds(30)});
    auto silent = connectTo(api_->address());
    auto partial = connectTo(api_->address());
    sendAll(partial.get(), "GET / HTTP/1.1\r\nHost: x\r\n");
    for (int fd : {silent.get(), partial.get()}) {
        bool closed = false;
        EXPECT_EQ(receive(fd, std::chrono::seconds(10), {}, &closed), "");
        EXPECT_TRUE(closed);
    }

    auto kept = connectTo(api_->address());
    // Two requests at once, then a third after more than the read limit.
    sendAll(kept.get(), "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Keep-Alive: timeout=30, max=5\r\n\r\nOK";
    EXPECT_EQ(receive(kept.get(), std::chrono::seconds(5), answer + answer), answer + answer);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    advance(std::chrono::seconds(1));
    sendAll(kept.get(), "GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(receive(kept.get(), std::chrono::seconds(5), answer, &closed), answer);
    EXPECT_FALSE(closed);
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
                    .now = {},
                    .limits = {}});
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
