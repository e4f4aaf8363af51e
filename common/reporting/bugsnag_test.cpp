#include "common/reporting/bugsnag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "testing/temp_root.h"

namespace tarvelon::common {

// External linkage, so that the test executable exports it and its frame has a name.
[[gnu::noinline]] std::int64_t reportFromNamedFunction(Bugsnag& bugsnag) {
    const auto line = __LINE__ + 1;
    bugsnag.reportError(ErrorClass::labelRuleDownload, "download failed");
    return line;
}

[[gnu::noinline]] std::int64_t reportThroughSharedReporter() {
    const auto line = __LINE__ + 1;
    reportError(ErrorClass::initialization, "socket permissions");
    return line;
}

namespace {

namespace fnd = platform::foundation;
using fnd::Value;

constexpr const char* kServiceKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kCategory = "bugsnag-reporter";

// An HTTP/1.1 endpoint on 127.0.0.1 that records each request exactly as it arrived (header order
// included) and answers every one with a fixed status.
class RecordingServer {
public:
    struct Request {
        std::string requestLine;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    explicit RecordingServer(int status = 200) : status_(status) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RecordingServer() {
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        ::close(listenFd_);
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection) {
        std::string bytes;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t contentLength = 0;
        for (;;) {
            if (headEnd != std::string::npos && bytes.size() >= headEnd + 4 + contentLength) break;
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) return;
            bytes.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
                const auto at = bytes.find("Content-Length: ");
                if (at != std::string::npos && at < headEnd) contentLength = std::stoul(bytes.substr(at + 16));
            }
        }
        Request request;
        std::size_t position = bytes.find("\r\n");
        request.requestLine = bytes.substr(0, position);
        while (position < headEnd) {
            const std::size_t next = bytes.find("\r\n", position + 2);
            const std::string line = bytes.substr(position + 2, next - position - 2);
            const auto colon = line.find(": ");
            request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            position = next;
        }
        request.body = bytes.substr(headEnd + 4, contentLength);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        const std::string answer =
            "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)fnd::writeFully(connection, answer);
    }

    int status_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;  // guards requests_
    std::vector<Request> requests_;
};

// The reporter's sending operations, run on threads that the test joins.
class Operations {
public:
    ~Operations() { join(); }
    std::function<void(std::function<void()>)> starter() {
        return [this](std::function<void()> operation) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back(std::move(operation));
        };
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    std::mutex mutex_;  // guards threads_
    std::vector<std::thread> threads_;
};

BugsnagOptions options(Operations& operations, std::function<double()> random = {}) {
    BugsnagOptions options;
    options.startOperation = operations.starter();
    options.random = std::move(random);
    return options;
}

BugsnagSettings settingsFor(const std::string& url) {
    BugsnagSettings settings;
    settings.notifyURL = url;
    settings.apiKey = kServiceKey;
    settings.notifierName = "Tarvelon Bugsnag Notifier";
    settings.notifierURL = "https://www.tarvelon.com";
    return settings;
}

AgentConfig enrolment() {
    AgentConfig config;
    config.accountKey = "ACCOUNT-KEY-SECRET";
    config.agentVersion = "4.2.0";
    config.apiURLString = "https://portal.example/api";
    config.apiKey = "AGENT-API-KEY-SECRET";
    config.agentID = 1234;
    config.organizationKey = "org-7";
    config.tags = "lab";
    return config;
}

std::string machineArchitecture() {
    struct utsname names {};
    ::uname(&names);
    return std::string_view(names.machine) == "aarch64" ? "arm64" : "amd64";
}

const Value& at(const Value& v, std::string_view key) {
    const Value* found = v.find(key);
    if (found == nullptr) throw std::runtime_error("no key " + std::string(key));
    return *found;
}

const Value& firstException(const Value& document) {
    return at(at(document, "events").asArray().at(0), "exceptions").asArray().at(0);
}

TEST(BugsnagDocument, ExactJSONWithoutEnrolment) {
    testing::LogCapture logs;
    const Bugsnag bugsnag(settingsFor("https://notify.example/"), std::nullopt, "host-1");
    ReportData report;
    report.errorClass = ErrorClass::initialization;
    report.message = "";
    report.file = "common/x.cpp";  // call-site members are not copied into the event
    report.line = 9;
    const URLRequest request = bugsnag.makeReportRequest(report);
    EXPECT_EQ(
        request.httpBody,
        R"j({"apiKey":"0123456789abcdef0123456789abcdef","payloadVersion":"5",)j"
        R"j("notifier":{"name":"Tarvelon Bugsnag Notifier","version":"0.0.2","url":"https:\/\/www.tarvelon.com"},)j"
        R"j("events":[{"exceptions":[{"errorClass":"initialization","message":"","stacktrace":[]}],)j"
        R"j("app":{"releaseStage":"production"},"device":{"hostname":"host-1","osName":"darwin"},)j"
        R"j("metaData":{"Agent":{},"AgentExtended":{}}}]})j");
    EXPECT_EQ(request.url, "https://notify.example/");
    EXPECT_EQ(request.httpMethod, "POST");
    EXPECT_EQ(request.timeoutSeconds, 60);
    EXPECT_TRUE(logs.messages(kCategory).empty());
}

TEST(BugsnagDocument, ExactJSONWithEnrolment) {
    const Bugsnag bugsnag(settingsFor("https://notify.example/"), enrolment(), "mac-17.local");
    ReportData report;
    report.errorClass = ErrorClass::labelRuleDownload;
    report.message = "rules/acme.zip: \"bad\"";
    BugsnagType::Stackframe first;
    first.method = "tarvelon::common::f()";
    first.frameAddress = "0x0000000100a3c2f4";
    first.file = "common/x.cpp";
    first.lineNumber = 12;
    BugsnagType::Stackframe second;
    second.method = "";
    second.frameAddress = "0x0000000100a3c300";
    report.stacktrace = {first, second};
    const std::string body = bugsnag.makeReportRequest(report).httpBody;
    EXPECT_EQ(
        body,
        R"j({"apiKey":"0123456789abcdef0123456789abcdef","payloadVersion":"5",)j"
        R"j("notifier":{"name":"Tarvelon Bugsnag Notifier","version":"0.0.2","url":"https:\/\/www.tarvelon.com"},)j"
        R"j("events":[{"exceptions":[{"errorClass":"labelRuleDownload","message":"rules\/acme.zip: \"bad\"",)j"
        R"j("stacktrace":[{"file":"common\/x.cpp","lineNumber":12,"method":"tarvelon::common::f()",)j"
        R"j("frameAddress":"0x0000000100a3c2f4"},{"method":"","frameAddress":"0x0000000100a3c300"}]}],)j"
        R"j("app":{"id":"1234","version":"4.2.0","releaseStage":"production"},)j"
        R"j("device":{"hostname":"mac-17.local","osName":"darwin"},)j"
        R"j("metaData":{"Agent":{"APIUrl":"https:\/\/portal.example\/api","AgentID":1234,"Architecture":")j" +
            machineArchitecture() + R"j(","OrganizationKey":"org-7"},"AgentExtended":{}}}]})j");
    // The enrolment's secrets never leave the machine in a report.
    EXPECT_EQ(body.find("SECRET"), std::string::npos);

    AgentConfig unregistered = enrolment();
    unregistered.agentID = 0;
    const Bugsnag fresh(settingsFor("https://notify.example/"), unregistered, std::nullopt);
    EXPECT_EQ(fresh.makeApp().id, "0");
    EXPECT_EQ(fresh.makeAgentMetadata().agentID, 0);
    EXPECT_EQ(fresh.makeDevice().hostname, std::nullopt);
}

TEST(BugsnagStacktrace, FramesFromCallStackLines) {
    Bugsnag bugsnag(settingsFor("https://notify.example/"), std::nullopt, "h");
    EXPECT_TRUE(bugsnag.makeStacktrace({}, true).empty());
    EXPECT_TRUE(bugsnag.makeStacktrace({"0   common_tests  0x01 _Z3fooi + 4"}, true).empty());

    const std::vector<std::string> lines = {
        "0   common_tests                        0x0000000000000001 reporter + 1",  // the reporter's own
        "1   common_tests                        0x0000000000000002 _Z3fooi + 16",
        "2   libstdc++.so.6                      0x0000000000000003 _ZNSt6vectorIiSaIiEE9push_backERKi + 8",
        "3   common_tests                        0x0000000000000004 main + 20",    // not a C++ name
        "4   Tarvelon Helper                     0x0000000000000005 _Z3fooi + 4",  // seven parts
        "5   libc.so.6 0x0000000000000006 + 4",                                    // five parts
        "  6    x   ",                                                             // too short for an address
    };
    const auto frames = bugsnag.makeStacktrace(lines, true);
    ASSERT_EQ(frames.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"foo(int)", "0x0000000000000002"},
        {"std::vector<int, std::allocator<int> >::push_back(int const&)", "0x0000000000000003"},
        {"", "0x0000000000000004"},
        {"", "Helper"},  // the third part, whatever it holds
        {"", "0x0000000000000006"},
        {"", ""},
    };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].method, expected[i].first) << i;
        EXPECT_EQ(frames[i].frameAddress, expected[i].second) << i;
        EXPECT_EQ(frames[i].file, std::nullopt);
        EXPECT_EQ(frames[i].lineNumber, std::nullopt);
    }
    // Without demangling every method is the empty text.
    for (const auto& frame : bugsnag.makeStacktrace(lines, false)) EXPECT_EQ(frame.method, "");
}

TEST(BugsnagSend, PostsOnceWithHeadersInOrderAndTheCallersFrameFirst) {
    testing::LogCapture logs;
    RecordingServer server(200);
    Operations operations;
    Bugsnag bugsnag(settingsFor(server.url()), enrolment(), "host-1", options(operations));
    const std::int64_t line = reportFromNamedFunction(bugsnag);
    operations.join();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.requestLine, "POST / HTTP/1.1");
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& header : request.headers) {
        if (header.first.starts_with("Content-Type") || header.first.starts_with("Bugsnag-")) own.push_back(header);
    }
    EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                                     {"Bugsnag-Api-Key", kServiceKey},
                                                                     {"Bugsnag-Payload-Version", "5"}}));

    const Value document = fnd::parseJSON(request.body);
    const Value& exception = firstException(document);
    EXPECT_EQ(at(exception, "errorClass").asString(), "labelRuleDownload");
    EXPECT_EQ(at(exception, "message").asString(), "download failed");
    const auto& frames = at(exception, "stacktrace").asArray();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(at(frames[0], "file").asString(), "common/bugsnag_test.cpp");
    EXPECT_EQ(at(frames[0], "lineNumber").asInteger(), line);
    EXPECT_EQ(at(frames[0], "method").asString(),
              "tarvelon::common::reportFromNamedFunction(tarvelon::common::Bugsnag&)");
    for (std::size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].find("file"), nullptr);
        EXPECT_EQ(frames[i].find("lineNumber"), nullptr);
        EXPECT_NE(frames[i].find("method"), nullptr);
        EXPECT_TRUE(at(frames[i], "frameAddress").asString().starts_with("0x"));
    }
    EXPECT_EQ(request.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(logs.messages(kCategory),
              (std::vector<std::string>{"Got bugsnag response from server", "Status code: 200"}));
}

TEST(BugsnagSend, AnswersOutsideTwoHundredsAreLogged) {
    struct Case {
        int status;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {200, {"Got bugsnag response from server", "Status code: 200"}},
        {299, {"Got bugsnag response from server", "Status code: 299"}},
        {300,
         {"Got bugsnag response from server", "Status code: 300", "Bad status code from HTTP response: 300",
          "Failed to send Bugsnag report: badBugSnagResponse"}},
        {404,
         {"Got bugsnag response from server", "Status code: 404", "Bad status code from HTTP response: 404",
          "Failed to send Bugsnag report: badBugSnagResponse"}},
        {500,
         {"Got bugsnag response from server", "Status code: 500", "Bad status code from HTTP response: 500",
          "Failed to send Bugsnag report: badBugSnagResponse"}},
    };
    for (const Case& c : cases) {
        testing::LogCapture logs;
        RecordingServer server(c.status);
        Operations operations;
        Bugsnag bugsnag(settingsFor(server.url()), std::nullopt, "h", options(operations));
        bugsnag.reportError(ErrorClass::network, "failed");
        operations.join();
        EXPECT_EQ(server.requests().size(), 1u) << c.status;
        EXPECT_EQ(logs.messages(kCategory), c.lines) << c.status;
    }
}

TEST(BugsnagSend, TransportFailureIsLoggedWithoutStatus) {
    int port = 0;
    {
        RecordingServer closed;  // a port that nothing listens on once it is gone
        port = std::stoi(closed.url().substr(17));
    }
    testing::LogCapture logs;
    Operations operations;
    Bugsnag bugsnag(settingsFor("http://127.0.0.1:" + std::to_string(port) + "/"), std::nullopt, "h",
                    options(operations));
    bugsnag.reportError(ErrorClass::network, "failed");
    operations.join();
    EXPECT_EQ(logs.messages(kCategory),
              (std::vector<std::string>{"Failed to send Bugsnag report: unableToSendReport"}));
}

TEST(BugsnagSend, PlainHTTPOnlyToThisMachine) {
    // The API key travels in a header: an http endpoint that is not 127.0.0.1/localhost is refused
    // before connecting. The v4-mapped address reaches the same local server, so a request that
    // went out would be seen by it.
    RecordingServer server;
    const std::string port = server.url().substr(17);
    testing::LogCapture logs;
    Operations operations;
    Bugsnag bugsnag(settingsFor("http://[::ffff:127.0.0.1]:" + port), std::nullopt, "h", options(operations));
    bugsnag.reportError(ErrorClass::network, "failed");
    operations.join();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.messages(kCategory),
              (std::vector<std::string>{"Failed to send Bugsnag report: unableToSendReport"}));
}

TEST(BugsnagSend, Sampling) {
    struct Case {
        std::optional<float> rate;
        double draw;
        bool sent;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {std::nullopt, 0.99, true, {}},
        {1.0f, 0.99, true, {}},
        {2.0f, 0.99, true, {}},
        {0.0f, 0.0, false, {"Sample rate provided was at or below zero: 0.000000"}},
        {-0.5f, 0.0, false, {"Sample rate provided was at or below zero: -0.500000"}},
        {0.5f, 0.5, true, {}},
        {0.5f, 0.5000001, false, {}},
        {0.01f, 0.005, true, {}},
        {0.01f, 0.5, false, {}},
        {std::nanf(""), 0.0, false, {}},
    };
    for (const Case& c : cases) {
        testing::LogCapture logs;
        const double draw = c.draw;
        const Bugsnag bugsnag(settingsFor("https://notify.example/"), std::nullopt, "h", [draw] {
            BugsnagOptions o;
            o.random = [draw] { return draw; };
            return o;
        }());
        const std::string name = c.rate ? std::to_string(*c.rate) : "none";
        EXPECT_EQ(bugsnag.shouldSend(c.rate), c.sent) << name << " draw " << c.draw;
        EXPECT_EQ(logs.messages(kCategory), c.lines) << name;
    }

    // A dropped report sends nothing; a kept one is sent.
    testing::LogCapture logs;
    RecordingServer server;
    Operations operations;
    Bugsnag bugsnag(settingsFor(server.url()), std::nullopt, "h", options(operations, [] { return 0.25; }));
    bugsnag.reportError(ErrorClass::network, "dropped", 0.01f);
    bugsnag.reportError(ErrorClass::network, "kept", 0.5f);
    operations.join();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(at(firstException(fnd::parseJSON(server.requests()[0].body)), "message").asString(), "kept");
}

TEST(BugsnagSend, WithoutAnAPIKeyNothingIsSent) {
    testing::LogCapture logs;
    RecordingServer server;
    Operations operations;
    BugsnagSettings settings = settingsFor(server.url());
    settings.apiKey.clear();
    Bugsnag bugsnag(settings, enrolment(), "h", options(operations));
    bugsnag.reportError(ErrorClass::initialization, "failed");
    operations.join();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(logs.messages(kCategory),
              (std::vector<std::string>{"Bugsnag API key is not configured: error reports are not sent"}));
}

TEST(BugsnagSend, AnAPIKeyThatIsNotHexadecimalIsNeverSentAndLoggedOnce) {
    RecordingServer server;
    for (const char* key : {"0123456789abcdef\r\nX-Injected: 1", "not a key", "0123456789abcdeg"}) {
        SCOPED_TRACE(key);
        testing::LogCapture logs;
        Operations operations;
        BugsnagSettings settings = settingsFor(server.url());
        settings.apiKey = key;
        Bugsnag bugsnag(settings, enrolment(), "h", options(operations));
        bugsnag.reportError(ErrorClass::initialization, "failed");
        bugsnag.reportError(ErrorClass::network, "failed again");
        operations.join();
        EXPECT_EQ(logs.messages(kCategory),
                  (std::vector<std::string>{"Bugsnag API key is not hexadecimal: error reports are not sent"}));
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(BugsnagSend, AtMostEightReportsAreInFlightAndTheRestAreDroppedWithALogLine) {
    testing::LogCapture logs;
    RecordingServer server;
    // Operations that have started but not yet sent: held here until the test lets them run.
    std::vector<std::function<void()>> held;
    BugsnagOptions holding;
    holding.startOperation = [&](std::function<void()> operation) { held.push_back(std::move(operation)); };
    Bugsnag bugsnag(settingsFor(server.url()), std::nullopt, "h", holding);
    for (int i = 0; i < 11; ++i) bugsnag.reportError(ErrorClass::network, "burst " + std::to_string(i));
    ASSERT_EQ(held.size(), 8u);
    const auto messages = logs.messages(kCategory);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Dropping Bugsnag report: 8 reports are already being sent"),
              3);

    // Once they have been sent, reports go out again.
    for (auto& operation : std::exchange(held, {})) operation();
    bugsnag.reportError(ErrorClass::network, "after the burst");
    ASSERT_EQ(held.size(), 1u);
    held[0]();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(at(firstException(fnd::parseJSON(requests.back().body)), "message").asString(), "after the burst");
}

TEST(BugsnagSend, MissingDemanglerIsReportedOnceAndNeverSampledAway) {
    testing::LogCapture logs;
    RecordingServer server;
    Operations operations;
    BugsnagOptions missing = options(operations, [] { return 0.99; });
    missing.demanglerName = "tarvelon_no_such_demangler";
    Bugsnag bugsnag(settingsFor(server.url()), std::nullopt, "h", missing);
    bugsnag.reportError(ErrorClass::network, "sampled away", 0.01f);
    bugsnag.reportError(ErrorClass::initialization, "sent");
    bugsnag.reportError(ErrorClass::initialization, "sent again");
    operations.join();
    EXPECT_EQ(bugsnag.demangler(), nullptr);
    operations.join();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    int failures = 0;
    for (const auto& request : requests) {
        const Value document = fnd::parseJSON(request.body);
        const Value& exception = firstException(document);
        if (at(exception, "errorClass").asString() == "demanglerInitialization") {
            ++failures;
            const std::string message = at(exception, "message").asString();
            EXPECT_TRUE(message.starts_with("SymbolDemangler init failure at dlsym: ")) << message;
            EXPECT_NE(message.find("tarvelon_no_such_demangler"), std::string::npos) << message;
        } else {
            EXPECT_TRUE(at(exception, "message").asString().starts_with("sent"));
        }
        const auto& frames = at(exception, "stacktrace").asArray();
        ASSERT_FALSE(frames.empty());
        for (const auto& frame : frames) {
            EXPECT_EQ(at(frame, "method").asString(), "");
            EXPECT_FALSE(at(frame, "frameAddress").asString().empty());
        }
    }
    EXPECT_EQ(failures, 1);
}

TEST(BugsnagShared, ReadsTheInstalledFiles) {
    testing::TempRoot root;
    RecordingServer server;
    Value settings = Value::object();
    settings.set("NotifyURL", Value(server.url()));
    settings.set("APIKey", Value(kServiceKey));
    root.writeFile("/Library/Application Support/Tarvelon/ErrorReporting.plist", fnd::writePropertyList(settings));

    {
        // No enrolment record: logged once, and reports still go out without its values.
        testing::LogCapture logs;
        Operations operations;
        auto bugsnag = Bugsnag::makeFromInstalledFiles(options(operations));
        EXPECT_EQ(bugsnag->agentConfig(), std::nullopt);
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        EXPECT_EQ(bugsnag->hostName(), std::string(host));
        EXPECT_EQ(bugsnag->settings().notifierName, "Tarvelon Bugsnag Notifier");
        bugsnag->reportError(ErrorClass::initialization, "no enrolment");
        operations.join();
        EXPECT_EQ(logs.messages(kCategory),
                  (std::vector<std::string>{"Bugsnag could not be configured: <private>",
                                            "Got bugsnag response from server", "Status code: 200"}));
        ASSERT_EQ(server.requests().size(), 1u);
        const Value document = fnd::parseJSON(server.requests()[0].body);
        EXPECT_EQ(fnd::writeJSON(at(at(document, "events").asArray().at(0), "app")),
                  R"j({"releaseStage":"production"})j");
    }

    root.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist",
                   fnd::encodePropertyList(enrolment()));
    testing::LogCapture logs;
    auto bugsnag = Bugsnag::makeFromInstalledFiles();
    EXPECT_EQ(bugsnag->agentConfig(), enrolment());
    EXPECT_TRUE(logs.messages(kCategory).empty());
}

// The plain call that every component makes: the process-wide reporter, its own sending thread.
TEST(BugsnagShared, ReportErrorFromAnywhere) {
    testing::TempRoot root;
    RecordingServer server;
    Value settings = Value::object();
    settings.set("NotifyURL", Value(server.url()));
    settings.set("APIKey", Value(kServiceKey));
    root.writeFile("/Library/Application Support/Tarvelon/ErrorReporting.plist", fnd::writePropertyList(settings));
    root.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/AgentConfig.plist",
                   fnd::encodePropertyList(enrolment()));
    testing::LogCapture logs;

    const std::int64_t line = reportThroughSharedReporter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logs.contains("Status code: 200") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const Value document = fnd::parseJSON(server.requests()[0].body);
    const Value& exception = firstException(document);
    EXPECT_EQ(at(exception, "errorClass").asString(), "initialization");
    const Value& frame = at(exception, "stacktrace").asArray().at(0);
    EXPECT_EQ(at(frame, "file").asString(), "common/bugsnag_test.cpp");
    EXPECT_EQ(at(frame, "lineNumber").asInteger(), line);
    EXPECT_EQ(at(frame, "method").asString(), "tarvelon::common::reportThroughSharedReporter()");
    ASSERT_NE(SymbolDemangler::shared(), nullptr);
    EXPECT_EQ(SymbolDemangler::shared(), Bugsnag::shared().demangler());
    EXPECT_EQ(at(at(at(at(document, "events").asArray().at(0), "metaData"), "Agent"), "AgentID").asInteger(), 1234);
}

TEST(BugsnagShared, SettingsFile) {
    testing::TempRoot root;
    const std::string path = "/Library/Application Support/Tarvelon/ErrorReporting.plist";
    {
        // Not installed: the defaults, which send nothing.
        testing::LogCapture logs;
        auto bugsnag = Bugsnag::makeFromInstalledFiles();
        EXPECT_FALSE(bugsnag->settings().isConfigured());
        EXPECT_EQ(bugsnag->settings().notifyURL, "https://notify.bugsnag.com/");
        EXPECT_TRUE(logs.contains("Bugsnag API key is not configured: error reports are not sent"));
    }
    {
        root.writeFile(path, "not a property list");
        testing::LogCapture logs;
        auto bugsnag = Bugsnag::makeFromInstalledFiles();
        EXPECT_FALSE(bugsnag->settings().isConfigured());
        const auto lines = logs.messages(kCategory);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(lines[1].starts_with("Bugsnag settings could not be read: ")) << lines[1];
    }
    {
        Value settings = Value::object();
        settings.set("APIKey", Value(7));
        root.writeFile(path, fnd::writePropertyList(settings));
        testing::LogCapture logs;
        EXPECT_FALSE(Bugsnag::makeFromInstalledFiles()->settings().isConfigured());
    }
}

}  // namespace
}  // namespace tarvelon::common
