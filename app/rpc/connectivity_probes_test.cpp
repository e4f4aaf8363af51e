#include "app/rpc/connectivity_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/rpc/service_provider.h"
#include "app/rpc/with_timeout.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/network/connection.h"
#include "testing/temp_root.h"

namespace tarvelon::app {
namespace {

namespace fnd = platform::foundation;
using std::chrono::steady_clock;

// A TCP socket bound to an ephemeral port of 127.0.0.1, listening or not.
struct LoopbackSocket {
    fnd::FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    explicit LoopbackSocket(bool listening) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(socket.get(), 16), 0);
        }
    }
};

// Waits (generously) until the capture holds `line`: some lines come from threads that outlive the call.
bool eventuallyLogged(const testing::LogCapture& logs, const std::string& line) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while (steady_clock::now() < deadline) {
        if (logs.contains(line)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A gate a test opens: operations and resolvers that must hang wait on it.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool open = false;
    bool passed = false;

    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return open; });
        passed = true;
        changed.notify_all();
    }
    void openAndWaitForPassage() {
        std::unique_lock lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [this] { return passed; });
    }
};

TEST(WithTimeout, TheFirstOutcomeWinsAndTheLoserIsCancelledAfterTheCallerResumed) {
    EXPECT_EQ(withTimeout(std::nullopt, [](std::stop_token) { return 7; }).value(), 7);
    EXPECT_EQ(withTimeout(60, [](std::stop_token) { return 7; }).value(), 7);
    // Beyond what the clock holds: clamped, not a failure.
    EXPECT_EQ(withTimeout(std::numeric_limits<std::uint64_t>::max(), [](std::stop_token) { return 7; }).value(), 7);

    const auto failed = withTimeout(60, [](std::stop_token) -> int { throw std::runtime_error("broken"); });
    ASSERT_TRUE(failed.isFailure());
    EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);

    // Without a timer even a slow operation gives its outcome.
    EXPECT_EQ(withTimeout(std::nullopt,
                          [](std::stop_token) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              return 8;
                          })
                  .value(),
              8);

    // 0 and 1 second against an operation that ends only when cancelled: the caller gets the timeout
    // first, and the operation is cancelled afterwards.
    for (const std::uint64_t seconds : {0u, 1u}) {
        SCOPED_TRACE(seconds);
        auto ended = std::make_shared<Gate>();
        const auto start = steady_clock::now();
        const auto result = withTimeout(seconds, [ended](std::stop_token stop) {
            std::unique_lock lock(ended->mutex);
            ended->changed.wait(lock, stop, [] { return false; });
            ended->passed = true;
            ended->changed.notify_all();
            return stop.stop_requested();
        });
        EXPECT_TRUE(result.isTimeout());
        EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(seconds));
        std::unique_lock lock(ended->mutex);
        EXPECT_TRUE(ended->changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended->passed; }));
    }
}

// The probes' threads are kept between calls, and a probe that does not end holds up no other:
// work posted while every kept thread is busy gets a thread of its own at once.
TEST(ProbeThreads, KeptBetweenCallsAndNeverHeldUpByAProbeThatHangs) {
    std::set<std::thread::id> threads;
    constexpr int kCalls = 20;
    for (int i = 0; i < kCalls; ++i) {
        auto ran = runOnProbeThreads([] { return std::this_thread::get_id(); });
        threads.insert(ran.get());
    }
    // A few more than the kept ones may take part while threads of other tests' probes end.
    EXPECT_LT(threads.size(), static_cast<std::size_t>(kCalls / 2));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<int>> hanging;
    for (int i = 0; i < 3; ++i)
        hanging.push_back(runOnProbeThreads([released, i] {
            released.wait();
            return i;
        }));
    auto answered = runOnProbeThreads([] { return 42; });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answered.get(), 42);
    auto failed = runOnProbeThreads([]() -> int { throw std::runtime_error("probe failed"); });
    EXPECT_THROW(failed.get(), std::runtime_error);
    release.set_value();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hanging[static_cast<std::size_t>(i)].get(), i);
}

TEST(ConnectivityProbes, LoopbackConnectionsAndTheirLogLines) {
    const LoopbackSocket listener(true);
    const LoopbackSocket closed(false);
    struct Case {
        const char* name;
        std::string host;
        std::uint16_t port;
        bool expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"listening",
         "127.0.0.1",
         listener.port,
         true,
         {"Connectivity test is attempting to connect to 127.0.0.1 on HTTP", "Connection established!",
          "Closing Connectivity test connection", "Connectivity test returned success"}},
        // A refused connection waits with the platform's error: the probe does not wait for a retry.
        {"refused",
         "127.0.0.1",
         closed.port,
         false,
         {"Connectivity test is attempting to connect to 127.0.0.1 on HTTP",
          "Connection state set to waiting, error is Connection refused", "Closing Connectivity test connection",
          "Connectivity test returned error: Connection refused"}},
        {"empty host",
         "",
         listener.port,
         false,
         {"Connectivity test is attempting to connect to  on HTTP",
          "Connection state set to failed, error is Invalid argument",
          "Connectivity test returned error: Invalid argument"}},
        {"host holding a NUL",
         std::string("127.0.0.1\0.evil", 15),
         listener.port,
         false,
         {"Connectivity test is attempting to connect to " + std::string("127.0.0.1\0.evil", 15) + " on HTTP",
          "Connection state set to failed, error is Invalid argument",
          "Connectivity test returned error: Invalid argument"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        EXPECT_EQ(ConnectivityTest::testConnectivity(c.host, 60, {c.port}), c.expected);
        EXPECT_EQ(logs.messages("connectivity-test"), c.lines);
    }
    testing::LogCapture logs;
    EXPECT_TRUE(ConnectivityTest::testConnectivity("127.0.0.1", std::nullopt, {listener.port}));
}

TEST(ConnectivityProbes, ScriptedStatesEndTheTestOnceAndLaterStatesAreIgnored) {
    namespace network = platform::network;
    using State = network::ConnectionState;
    using Kind = State::Kind;
    struct Case {
        const char* name;
        std::vector<State> script;
        bool expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"ready, then waiting",
         {State::of(Kind::ready), State::waiting(network::NetworkError::posix(ENETDOWN))},
         true,
         {"Connectivity test is attempting to connect to probe.test on HTTP", "Connection established!",
          "Closing Connectivity test connection", "Connectivity test returned success"}},
        {"failed",
         {State::failed(network::NetworkError::posix(EHOSTUNREACH))},
         false,
         {"Connectivity test is attempting to connect to probe.test on HTTP",
          "Connection state set to failed, error is No route to host",
          "Connectivity test returned error: No route to host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        std::shared_ptr<network::ScriptedConnection> connection;
        ConnectivityTest::Options options;
        options.makeConnection = [&](const std::string& host, std::uint16_t port) {
            connection = network::ScriptedConnection::make(host, port, c.script);
            return connection;
        };
        EXPECT_EQ(ConnectivityTest::testConnectivity("probe.test", 60, options), c.expected);
        EXPECT_EQ(connection->port(), 80);
        EXPECT_EQ(logs.messages("connectivity-test"), c.lines);
    }

    // Never ready: the timer wins, the connection is force-cancelled, and the handler says so after
    // the caller has its answer.
    testing::LogCapture logs;
    std::shared_ptr<network::ScriptedConnection> connection;
    ConnectivityTest::Options options;
    options.makeConnection = [&](const std::string& host, std::uint16_t port) {
        connection = network::ScriptedConnection::make(host, port, {});
        return connection;
    };
    const auto start = steady_clock::now();
    EXPECT_FALSE(ConnectivityTest::testConnectivity("probe.test", 1, options));
    EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(logs.contains("Connectivity test returned timeout"));
    EXPECT_TRUE(eventuallyLogged(logs, "Connection test was cancelled"));
    EXPECT_TRUE(connection->wasForceCancelled());
}

// A resolver answering from a table, or hanging until its gate opens.
Resolver fakeResolver(int code, int systemError, bool withAddress, std::shared_ptr<Gate> gate = nullptr) {
    return Resolver{[=](const char*, const addrinfo&, addrinfo** result) {
                        if (gate) gate->wait();
                        *result = nullptr;
                        if (code == 0 && withAddress) {
                            auto* entry = new addrinfo{};
                            auto* address = new sockaddr_in{};
                            address->sin_family = AF_INET;
                            entry->ai_family = AF_INET;
                            entry->ai_addr = reinterpret_cast<sockaddr*>(address);
                            entry->ai_addrlen = sizeof *address;
                            *result = entry;
                        }
                        errno = systemError;
                        return code;
                    },
                    [](addrinfo* list) {
                        if (!list) return;
                        delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
                        delete list;
                    }};
}

TEST(DNSProbe, ResolverAnswersAndFailures) {
    struct Case {
        const char* name;
        std::string hostname;
        Resolver resolver;
        bool expected;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"address",
         "probe.test",
         fakeResolver(0, 0, true),
         true,
         {"DNS check returned and found a result", "DNS test got RESULT: recordFound"}},
        // An answer without an address still shows that the resolver works.
        {"no address",
         "probe.test",
         fakeResolver(0, 0, false),
         true,
         {"DNS check returned and did not find a result", "DNS test got RESULT: noRecordFound"}},
        {"resolver error",
         "probe.test",
         fakeResolver(EAI_NONAME, 0, false),
         false,
         {"DNS test got ERROR: errorOccurred(\"" + std::string(::gai_strerror(EAI_NONAME)) + "\")"}},
        {"system error",
         "probe.test",
         fakeResolver(EAI_SYSTEM, ENETDOWN, false),
         false,
         {"DNS test got ERROR: errorOccurred(\"Network is down\")"}},
        {"empty name",
         "",
         fakeResolver(0, 0, true),
         false,
         {"DNS test got ERROR: errorOccurred(\"Invalid argument\")"}},
        {"name holding a NUL",
         std::string("probe.test\0.evil", 16),
         fakeResolver(0, 0, true),
         false,
         {"DNS test got ERROR: errorOccurred(\"Invalid argument\")"}},
        {"system resolver",
         "localhost",
         Resolver::system(),
         true,
         {"DNS check returned and found a result", "DNS test got RESULT: recordFound"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        EXPECT_EQ(DNSTest::testDNS(c.hostname, 60, c.resolver), c.expected);
        EXPECT_EQ(logs.messages("dns-test"), c.lines);
    }

    EXPECT_EQ(DNSTest::TestError::errorOccurred("say \"hi\"\\\n\t\x01").description(),
              "errorOccurred(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")");
    const DNSTest lookup("probe.test");
    EXPECT_EQ(lookup.hints().ai_flags, AI_CANONNAME);
    EXPECT_EQ(lookup.hints().ai_family, AF_UNSPEC);
    EXPECT_EQ(lookup.hints().ai_socktype, SOCK_STREAM);
    EXPECT_EQ((ConnectivityStatus{true, false}).description(), "ConnectivityStatus(canConnect: true, canDNS: false)");
}

// Answers at once: the connection side of a status whose lookup hangs.
class AnsweringConnectivityProbe final : public ConnectivityProbe {
public:
    bool testConnectivity(const std::string&, ProbeTimeout) const override { return true; }
};

TEST(DNSProbe, AHangingResolverCostsAThreadButNotTheReply) {
    testing::LogCapture logs;
    auto gate = std::make_shared<Gate>();
    ServiceProvider::Collaborators collaborators;
    collaborators.connectivityTest = std::make_shared<AnsweringConnectivityProbe>();
    collaborators.dnsTest = std::make_shared<SystemDNSProbe>(fakeResolver(0, 0, true, gate));
    ServiceProvider provider(std::move(collaborators));

    const auto start = steady_clock::now();
    EXPECT_EQ(provider.connectivityStatus(1), (ConnectivityStatus{true, false}));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    EXPECT_TRUE(eventuallyLogged(logs, "DNS test got TIMEOUT"));

    // The lookup finishes later, on its own thread, without harm.
    gate->openAndWaitForPassage();
    EXPECT_TRUE(eventuallyLogged(logs, "DNS check returned and found a result"));
}

// A connection probe that does not bound itself: the provider still answers at its limit.
class HangingConnectivityProbe final : public ConnectivityProbe {
public:
    bool testConnectivity(const std::string&, ProbeTimeout) const override {
        gate_->wait();
        return true;
    }
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

class AnsweringDNSProbe final : public DNSProbe {
public:
    bool testDNS(const std::string&, ProbeTimeout) const override { return true; }
};

TEST(ConnectivityProbes, AProbeThatHangsIsCutAtTheTimeLimit) {
    auto hanging = std::make_shared<HangingConnectivityProbe>();
    ServiceProvider::Collaborators collaborators;
    collaborators.connectivityTest = hanging;
    collaborators.dnsTest = std::make_shared<AnsweringDNSProbe>();
    ServiceProvider provider(std::move(collaborators));

    const auto start = steady_clock::now();
    EXPECT_EQ(provider.connectivityStatus(1), (ConnectivityStatus{false, true}));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // The abandoned probe still ends on its own thread, holding what it uses.
    hanging->gate_->openAndWaitForPassage();
}

TEST(ConnectivityProbes, TargetsComeOnlyFromARootOwnedSettingsFile) {
    testing::TempRoot root;
    testing::LogCapture logs;
    const std::string file = "/Library/Application Support/Tarvelon/ConnectivityProbes.plist";
    EXPECT_EQ(ProbeTargets::read(), ProbeTargets{});
    EXPECT_EQ(ProbeTargets{}, (ProbeTargets{"127.0.0.1", "localhost"}));

    fnd::Value values = fnd::Value::object();
    values.set("ConnectivityHost", fnd::Value("127.0.0.2"));
    values.set("DNSHostname", fnd::Value("probe.test"));
    const std::string path = root.writeFile(file, fnd::writePropertyList(values));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(ProbeTargets::read(), (ProbeTargets{"127.0.0.2", "probe.test"}));

    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"writable by others", [&] { ASSERT_EQ(::chmod(path.c_str(), 0666), 0); }},
        {"owned by another user",
         [&] {
             // Only root can give a file away; elsewhere a group-writable file stands in.
             const int changed = ::geteuid() == 0 ? ::chown(path.c_str(), 65534, 0) : ::chmod(path.c_str(), 0620);
             ASSERT_EQ(changed, 0);
         }},
        {"a symbolic link",
         [&] {
             root.writeFile("/elsewhere.plist", fnd::writePropertyList(values));
             fnd::removeItem(path);
             ASSERT_EQ(::symlink(root("/elsewhere.plist").c_str(), path.c_str()), 0);
         }},
        {"not a property list", [&] { root.writeFile(file, "not a property list"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fnd::removeItem(path);
        root.writeFile(file, fnd::writePropertyList(values));
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        c.prepare();
        logs.sink().clear();
        EXPECT_EQ(ProbeTargets::read(), ProbeTargets{});
        EXPECT_EQ(logs.messages("connectivity-test").size(), 1u);
    }
}

}  // namespace
}  // namespace tarvelon::app
