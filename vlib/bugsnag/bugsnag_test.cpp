#include "vlib/bugsnag/bugsnag.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "testing/http_server.h"
#include "testing/raw_server.h"
#include "testing/temp_root.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/log.h"
#include "vlib/log/test_writers.h"

namespace tarvelon::vlib::bugsnag {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kConfig = "/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist";

std::string plist(const std::string& entries) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
           entries + "</dict></plist>\n";
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

struct Received {
    std::string path;
    std::map<std::string, std::string> headers;
    json body;
};

// Log lines as parsed JSON, at trace level, for the fixture's lifetime.
class JsonLogCapture {
public:
    JsonLogCapture() {
        log::SetOutput(out_);
        log::SetLevel(static_cast<int>(log::Level::trace));
    }
    ~JsonLogCapture() {
        log::SetOutput(log::StandardError());
        log::SetLevel(static_cast<int>(log::Level::info));
    }
    std::vector<json> lines() const {
        std::vector<json> parsed;
        for (const auto& line : out_->writes()) parsed.push_back(json::parse(line));
        return parsed;
    }
    // The lines with this message.
    std::vector<json> withMessage(const std::string& message) const {
        std::vector<json> found;
        for (auto& line : lines()) {
            if (line.value("message", "") == message) found.push_back(line);
        }
        return found;
    }
    std::vector<json> atLevel(const std::string& level) const {
        std::vector<json> found;
        for (auto& line : lines()) {
            if (line.value("level", "") == level) found.push_back(line);
        }
        return found;
    }

private:
    std::shared_ptr<log::fakes::MemoryWriter> out_ = std::make_shared<log::fakes::MemoryWriter>();
};

class BugsnagTest : public ::testing::Test {
protected:
    BugsnagTest() {
        auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            Received received{request.path, {}, json::parse(request.body, nullptr, false)};
            for (const auto& [name, value] : request.headers) received.headers[name] = value;
            received_.push_back(std::move(received));
            response.status = status_;
            response.set_content("OK", "text/plain");
        };
        server_.handle().Post("/notify", record);
        server_.handle().Post("/sessions", record);
        server_.start();
        runner_.setHandler([](const command::Command&) -> gostd::Result<std::string> { return "14.4.1\n"; });
    }

    std::unique_ptr<Reporter> makeReporter(ReporterOptions options = {}) {
        if (options.notifyEndpoint.empty()) options.notifyEndpoint = server_.url("/notify");
        if (options.sessionsEndpoint.empty()) options.sessionsEndpoint = server_.url("/sessions");
        options.now = [this] { return now_; };
        options.runner = &runner_;
        options.monitorCrashes = false;
        return std::make_unique<Reporter>(std::move(options));
    }

    std::vector<Received> requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        std::vector<Received> found;
        for (const auto& received : received_) {
            if (received.path == path) found.push_back(received);
        }
        return found;
    }

    testing::TempRoot root_;
    JsonLogCapture logs_;
    command::FakeRunner runner_;
    testing::TestHttpServer server_;
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::from_time_t(1'700'000'000);
    int status_ = 200;
    std::mutex mutex_;
    std::vector<Received> received_;
};

TEST_F(BugsnagTest, ReportCarriesTheNotifyFormatAndTheAgentsIdentity) {
    root_.writeFile(kConfig, plist("<key>AgentID</key><integer>42</integer>"
                                   "<key>AccountKey</key><string>acct-registration-secret</string>"
                                   "<key>OrganizationKey</key><string>org-7</string>"));
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "Agent Crash", kKey);

    const auto sessions = requests("/sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].headers.at("Bugsnag-Api-Key"), kKey);
    EXPECT_EQ(sessions[0].headers.at("Bugsnag-Payload-Version"), "1.0");
    EXPECT_EQ(sessions[0].body["app"]["type"], "TarvelonAgent");
    EXPECT_EQ(sessions[0].body["sessionCounts"][0]["sessionsStarted"], 1);

    reporter->Error("survey error", "survey", gostd::Error("survey failed"), {WithExtra({{"size", 3}})});
    now_ += 1s;
    reporter->Warn("ping error", "nuvo", gostd::Error("ping failed"));

    const auto reports = requests("/notify");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].headers.at("Bugsnag-Api-Key"), kKey);
    EXPECT_EQ(reports[0].headers.at("Bugsnag-Payload-Version"), "4");
    EXPECT_EQ(reports[0].headers.at("Content-Type"), "application/json");
    const json& body = reports[0].body;
    EXPECT_EQ(body["apiKey"], kKey);
    const json& event = body["events"][0];
    EXPECT_EQ(event["severity"], "error");
    EXPECT_EQ(event["unhandled"], false);
    EXPECT_EQ(event["exceptions"][0]["errorClass"], "survey error");
    EXPECT_EQ(event["exceptions"][0]["message"], "survey failed");
    EXPECT_EQ(event["metaData"]["Extra"], json({{"componentName", "survey"}, {"size", 3}}));
    EXPECT_EQ(event["metaData"]["User"], json({{"organization", "org-7"}}));
    EXPECT_EQ(event["metaData"]["Device"], json({{"architecture", "amd64"}, {"osVersion", "macOS 14.4.1"}}));
    EXPECT_EQ(event["user"], json({{"id", "42"}, {"name", hostName()}}));
    EXPECT_EQ(event["app"], json({{"releaseStage", "production"}, {"type", "TarvelonAgent"}, {"version", "0.14.182"}}));
    EXPECT_EQ(event["session"]["events"]["handled"], 1);
    bool ours = false;
    for (const auto& frame : event["exceptions"][0]["stacktrace"]) ours = ours || frame["inProject"] == true;
    EXPECT_TRUE(ours);
    // The registration secret never leaves in a report.
    EXPECT_EQ(body.dump().find("acct-registration-secret"), std::string::npos);

    EXPECT_EQ(reports[1].body["events"][0]["severity"], "warning");
    EXPECT_EQ(reports[1].body["events"][0]["metaData"]["Extra"]["componentName"], "nuvo");

    const auto errors = logs_.atLevel("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["category"], "survey error");
    EXPECT_EQ(errors[0]["component"], "survey");
    EXPECT_EQ(errors[0]["message"], "survey failed");
    EXPECT_EQ(logs_.withMessage("configuring BugSnag for TarvelonAgent version 0.14.182").size(), 1u);
    ASSERT_EQ(runner_.calls().size(), 1u);
    EXPECT_EQ(runner_.calls()[0].command.args, std::vector<std::string>{"-productVersion"});
}

TEST_F(BugsnagTest, WellKnownFailureTextsRewriteTheCategory) {
    struct Case {
        std::string text;
        std::string category;
    };
    const std::vector<Case> cases{
        {"open /etc/x: operation not permitted", "permission error"},
        {"Get \"https://p\": cert does not match pinned fingerprint", "network error"},
        {"something else", "survey error"},
    };
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rewriteCategory("survey error", c.text), c.category);
        reporter->Error("survey error", "survey", gostd::Error(c.text));
        ASSERT_FALSE(requests("/notify").empty());
        EXPECT_EQ(requests("/notify").back().body["events"][0]["exceptions"][0]["errorClass"], c.category);
        EXPECT_EQ(logs_.atLevel("error").back()["category"], c.category);
        // The throttle counts the rewritten category.
        EXPECT_NE(reporter->throttleEntry({c.category, "survey"}).LastSent, std::chrono::system_clock::time_point{});
    }
    EXPECT_EQ(rewriteCategory("x", std::nullopt), "x");
}

TEST_F(BugsnagTest, ThrottleSendsOnePerCategoryAndComponentPerHour) {
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    const auto start = now_;
    reporter->Error("survey error", "survey", gostd::Error("first"));
    now_ = start + 10min;
    reporter->Error("survey error", "survey", gostd::Error("second"));
    reporter->Error("survey error", "task", gostd::Error("other component"));
    now_ = start + 61min;
    reporter->Error("survey error", "survey", gostd::Error("third"));

    const auto reports = requests("/notify");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].body["events"][0]["exceptions"][0]["message"], "first");
    EXPECT_EQ(reports[1].body["events"][0]["exceptions"][0]["message"], "other component");
    EXPECT_EQ(reports[2].body["events"][0]["exceptions"][0]["message"], "third");
    EXPECT_EQ(logs_.atLevel("error").size(), 4u);

    const auto throttled = logs_.withMessage("throttling BugSnag event");
    ASSERT_EQ(throttled.size(), 1u);
    EXPECT_EQ(throttled[0]["category"], "survey error");
    EXPECT_EQ(throttled[0]["component"], "survey");
    EXPECT_EQ(throttled[0]["suppressed"], 1);
    const auto sent = logs_.withMessage("sending BugSnag event");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["suppressed"], 0);
    EXPECT_EQ(sent[1]["component"], "task");
    EXPECT_EQ(sent[2]["suppressed"], 1);
    const auto entry = reporter->throttleEntry({"survey error", "survey"});
    EXPECT_EQ(entry.LastSent, start + 61min);
    EXPECT_EQ(entry.Suppressed, 0u);
}

TEST_F(BugsnagTest, PanicConsumesAFaultAndReportsIt) {
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    bool ran = false;
    EXPECT_TRUE(reporter->Panic("agent panic", "task", [&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logs_.atLevel("error").empty());
    EXPECT_TRUE(requests("/notify").empty());

    EXPECT_FALSE(reporter->Panic("agent panic", "task", [] { throw std::runtime_error("index out of range"); }));
    // Not a standard exception: still consumed, named by its type.
    EXPECT_FALSE(reporter->Panic("agent panic", "survey", [] { throw 7; }));
    // A fault's text takes part in the rewrite.
    EXPECT_FALSE(reporter->Panic("agent panic", "nuvo", [] { throw gostd::Error("write: operation not permitted"); }));

    const auto errors = logs_.atLevel("error");
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0]["category"], "agent panic");
    EXPECT_EQ(errors[0]["component"], "task");
    const std::string message = errors[0]["message"];
    EXPECT_TRUE(message.starts_with("index out of range: ")) << message;
    EXPECT_GT(message.size(), std::string("index out of range: ").size());
    EXPECT_EQ(errors[2]["category"], "permission error");

    const auto reports = requests("/notify");
    ASSERT_EQ(reports.size(), 3u);
    const json& event = reports[0].body["events"][0];
    EXPECT_EQ(event["severity"], "error");
    EXPECT_EQ(event["exceptions"][0]["errorClass"], "agent panic");
    EXPECT_EQ(event["exceptions"][0]["message"], "index out of range");
    EXPECT_EQ(reports[1].body["events"][0]["exceptions"][0]["message"], "fault of type int");
}

TEST_F(BugsnagTest, FailedSendIsAWarnLineAndNotRetried) {
    status_ = 500;
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    reporter->Error("survey error", "survey", gostd::Error("boom"));
    EXPECT_EQ(requests("/notify").size(), 1u);
    EXPECT_EQ(
        logs_.withMessage("unable to report survey error BugSnag event: unexpected status 500 Internal Server Error")
            .size(),
        1u);
}

TEST_F(BugsnagTest, WithoutAKeyOrConfigurationReportsAreOnlyLogged) {
    auto unconfigured = makeReporter();
    unconfigured->Error("survey error", "survey", gostd::Error("boom"));
    auto keyless = makeReporter();
    keyless->Configure("TarvelonAgent", "0.14.182", "agent crash", "");
    keyless->Error("survey error", "survey", gostd::Error("boom"));
    // A key that could split a header is refused.
    auto bad = makeReporter();
    bad->Configure("TarvelonAgent", "0.14.182", "agent crash", "abc\r\nX-Evil: 1");
    bad->Error("survey error", "survey", gostd::Error("boom"));
    EXPECT_TRUE(received_.empty());
    EXPECT_EQ(logs_.atLevel("error").size(), 3u);
}

TEST_F(BugsnagTest, RegisteredSecretsAreRedactedFromReports) {
    log::GlobalRedactWriter().AddSecrets({"s3cr3t-api-key"});
    auto reporter = makeReporter();
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    reporter->Error("portal error", "nuvo", gostd::Error("login with s3cr3t-api-key refused"),
                    {WithExtra({{"detail", "key=s3cr3t-api-key"}})});
    log::GlobalRedactWriter().RemoveSecrets({"s3cr3t-api-key"});
    const auto reports = requests("/notify");
    ASSERT_EQ(reports.size(), 1u);
    const std::string body = reports[0].body.dump();
    EXPECT_EQ(body.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(reports[0].body["events"][0]["exceptions"][0]["message"], "login with [REDACTED] refused");
}

TEST_F(BugsnagTest, AHungEndpointIsReleasedByTheSendLimit) {
    testing::RawSocketServer silent([](int fd, const std::string&) {
        // Never answers; holds the connection until the client gives up and closes it.
        char buffer[512];
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, 20'000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    });
    ReporterOptions options;
    options.notifyEndpoint = silent.url("/notify");
    options.sendTimeout = 300ms;
    auto reporter = makeReporter(std::move(options));
    reporter->Configure("TarvelonAgent", "0.14.182", "agent crash", kKey);
    const auto started = std::chrono::steady_clock::now();
    reporter->Error("survey error", "survey", gostd::Error("boom"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    const auto lines = logs_.atLevel("warn");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::string(lines[0]["message"]).starts_with("unable to report survey error BugSnag event: "));
}

TEST_F(BugsnagTest, AgentConfigCases) {
    {
        // No file: empty values and not a line above trace.
        auto reporter = makeReporter();
        EXPECT_EQ(reporter->user().first, "");
        EXPECT_EQ(reporter->globalMetadata()["User"], json({{"organization", ""}}));
        EXPECT_TRUE(logs_.atLevel("debug").empty());
    }
    root_.writeFile(kConfig, plist("<key>AccountKey</key><string>a</string>"
                                   "<key>OrganizationKey</key><integer>17</integer>"));
    {
        auto reporter = makeReporter();
        EXPECT_EQ(reporter->user().first, "");
        EXPECT_EQ(reporter->globalMetadata()["User"]["organization"], "17");
        const auto debug = logs_.atLevel("debug");
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0]["message"],
                  "unable to retrieve agent ID: unable to parse AgentID: unable to convert <nil> to string");
    }
    struct Case {
        std::string entry;
        std::string type;
    };
    for (const auto& c : std::vector<Case>{{"<key>AgentID</key><true/>", "bool"},
                                           {"<key>AgentID</key><real>1.5</real>", "float64"},
                                           {"<key>AgentID</key><array/>", "[]interface {}"}}) {
        root_.writeFile(kConfig, plist(c.entry));
        auto value = readAgentConfigValue("AgentID");
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().text(), "unable to parse AgentID: unable to convert " + c.type + " to string");
    }
    root_.writeFile(kConfig, plist("<key>AgentID</key><string>913</string>"));
    EXPECT_EQ(readAgentConfigValue("AgentID").value_or("?"), "913");

    root_.writeFile(kConfig, "not a property list");
    auto broken = readAgentConfigValue("AgentID");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().text().starts_with("unable to parse " + root_(kConfig) + ": ")) << broken.error().text();

    // Refresh reads the file again and updates user and organisation.
    root_.writeFile(kConfig, plist("<key>AgentID</key><integer>5</integer>"
                                   "<key>OrganizationKey</key><string>org-2</string>"));
    auto reporter = makeReporter();
    root_.writeFile(kConfig, plist("<key>AgentID</key><integer>6</integer>"
                                   "<key>OrganizationKey</key><string>org-3</string>"));
    reporter->Refresh();
    EXPECT_EQ(reporter->user(), std::make_pair(std::string("6"), hostName()));
    EXPECT_EQ(reporter->globalMetadata()["User"], json({{"organization", "org-3"}}));
    EXPECT_EQ(logs_.withMessage("updating BugSnag metadata: User=map[organization:org-3]").size(), 1u);
    EXPECT_EQ(logs_.withMessage("updating BugSnag user: 6").size(), 1u);
}

TEST_F(BugsnagTest, SystemVersionFailureLeavesItEmpty) {
    runner_.setHandler([](const command::Command&) -> gostd::Result<std::string> {
        return gostd::Unexpected(gostd::Error("unable to execute sw_vers: exit status 1"));
    });
    auto reporter = makeReporter();
    EXPECT_EQ(reporter->globalMetadata()["Device"]["osVersion"], "");
    EXPECT_EQ(logs_.withMessage("unable to retrieve operating system version: unable to execute sw_vers: exit status 1")
                  .size(),
              1u);
}

TEST_F(BugsnagTest, SystemVersionComesFromTheStandIn) {
    root_.makeDirectory("/usr/bin");
    ASSERT_EQ(::symlink(SW_VERS_STANDIN, root_("/usr/bin/sw_vers").c_str()), 0);
    root_.writeFile("/System/Library/CoreServices/SystemVersion.plist",
                    plist("<key>ProductName</key><string>macOS</string>"
                          "<key>ProductVersion</key><string>15.1.1</string>"));
    auto result = command::ExecuteWithTimeout(5s, root_("/usr/bin/sw_vers"), {"-productVersion"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "15.1.1");
}

}  // namespace
}  // namespace tarvelon::vlib::bugsnag
