#include "app/connectivity_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "app/service_provider.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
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

TEST(ConnectivityProbes, ConnectOnlyWhereSomethingListens) {
    testing::LogCapture logs;
    const LoopbackSocket listener(true);
    EXPECT_TRUE(SystemConnectivityTest(listener.port).testConnectivity("127.0.0.1", 60));
    EXPECT_TRUE(SystemConnectivityTest(listener.port).testConnectivity("127.0.0.1", std::nullopt));

    // Bound but not listening: the connection is refused.
    const LoopbackSocket closed(false);
    EXPECT_FALSE(SystemConnectivityTest(closed.port).testConnectivity("127.0.0.1", 60));
    EXPECT_EQ(logs.messages("connectivity-test"),
              (std::vector<std::string>{"Connectivity test returned success", "Connectivity test returned success",
                                        "Connectivity test returned error: Connection refused"}));

    EXPECT_TRUE(SystemDNSTest().testDNS("localhost", 60));
    EXPECT_EQ(logs.messages("dns-test"), std::vector<std::string>{"DNS test got RESULT: recordFound"});
}

// A connection probe that does not return until released.
class HangingConnectivityTest final : public ConnectivityTest {
public:
    bool testConnectivity(const std::string&, ProbeTimeout) const override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
        returned_ = true;
        changed_.notify_all();
        return true;
    }
    void releaseAndWait() {
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return returned_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool released_ = false;
    mutable bool returned_ = false;
};

class AnsweringDNSTest final : public DNSTest {
public:
    bool testDNS(const std::string&, ProbeTimeout) const override { return true; }
};

TEST(ConnectivityProbes, AProbeThatHangsIsCutAtTheTimeLimit) {
    auto hanging = std::make_shared<HangingConnectivityTest>();
    ServiceProvider::Collaborators collaborators;
    collaborators.connectivityTest = hanging;
    collaborators.dnsTest = std::make_shared<AnsweringDNSTest>();
    ServiceProvider provider(std::move(collaborators));

    const auto start = steady_clock::now();
    EXPECT_EQ(provider.connectivityStatus(1), (ConnectivityStatus{false, true}));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // The abandoned probe still ends on its own thread, holding what it uses.
    hanging->releaseAndWait();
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
