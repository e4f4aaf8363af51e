#include "platform/network_extension/filter_provider_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::network_extension {
namespace {

namespace fnd = foundation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drops flows to "blocked.example", cuts a flow when it is reported with event 2, and records
// what the system asked of it.
class ScriptedProvider : public FilterDataProvider {
public:
    using FilterDataProvider::FilterDataProvider;
    void startFilter(StartCompletion completion) override {
        calls.push_back("start");
        completion(failStart ? std::make_exception_ptr(std::runtime_error("no rules")) : nullptr);
    }
    void stopFilter(ProviderStopReason reason, StopCompletion completion) override {
        calls.push_back("stop " + std::to_string(static_cast<long>(reason)));
        completion();
    }
    FilterNewFlowVerdict handleNewFlow(const std::shared_ptr<FilterFlow>& flow) override {
        const auto* socket = dynamic_cast<const FilterSocketFlow*>(flow.get());
        auto verdict = socket && socket->remoteEndpoint &&
                               std::get<HostEndpoint>(*socket->remoteEndpoint).hostname == "blocked.example"
                           ? FilterNewFlowVerdict::dropVerdict()
                           : FilterNewFlowVerdict::allowVerdict();
        verdict.setShouldReport(socket != nullptr);
        return verdict;
    }
    void handleReport(const FilterReport& report) override {
        calls.push_back("report " + std::to_string(report.event) + (report.flow ? " " + report.flow->identifier : ""));
        auto socket = std::dynamic_pointer_cast<FilterSocketFlow>(report.flow);
        if (socket && report.event == 2) updateFlow(socket, FilterDataVerdict::dropVerdict(), socket->direction);
    }

    std::vector<std::string> calls;
    bool failStart = false;
};

class FilterProviderHostTest : public ::testing::Test {
protected:
    FilterProviderHostTest()
        : controller_(std::make_shared<RecordingFlowController>()),
          host_(
              [this](std::shared_ptr<FlowController> controller) {
                  auto provider = std::make_shared<ScriptedProvider>(std::move(controller));
                  provider->failStart = failStart_;
                  made_.push_back(provider);
                  return provider;
              },
              controller_) {}

    void configure(bool enabled, bool sockets = true) {
        fnd::createDirectories(root_("/var/db/tarvelon"));
        fnd::writeFileAtomically(FilterProviderHost::defaultPreferencesPath(),
                                 R"({"enabled": )" + std::string(enabled ? "true" : "false") +
                                     R"(, "providerConfiguration": {"filterSockets": )" + (sockets ? "true" : "false") +
                                     R"(, "filterPackets": false}})");
    }

    testing::TempRoot root_;
    testing::LogCapture capture_;
    std::shared_ptr<RecordingFlowController> controller_;
    std::vector<std::shared_ptr<ScriptedProvider>> made_;
    bool failStart_ = false;
    FilterProviderHost host_;
};

TEST_F(FilterProviderHostTest, RunsAProviderWhileTheConfigurationIsEnabled) {
    host_.refresh();  // nothing saved: disabled
    EXPECT_EQ(host_.provider(), nullptr);
    EXPECT_EQ(host_.offerFlow(std::make_shared<FilterSocketFlow>()), std::nullopt);

    configure(true, false);  // enabled, but not for sockets
    host_.refresh();
    EXPECT_EQ(host_.provider(), nullptr);

    configure(true);
    host_.refresh();
    host_.refresh();
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(host_.provider(), made_[0]);

    fnd::writeFile(FilterProviderHost::defaultPreferencesPath(), "{not json");
    host_.refresh();  // unreadable: logged, the provider keeps running
    EXPECT_EQ(host_.provider(), made_[0]);

    configure(false);
    host_.refresh();
    EXPECT_EQ(host_.provider(), nullptr);
    EXPECT_THAT(made_[0]->calls, ElementsAre("start", "stop 9"));

    failStart_ = true;
    configure(true);
    host_.refresh();
    EXPECT_EQ(host_.provider(), nullptr);
    EXPECT_TRUE(capture_.contains("The content filter failed to start: no rules"));
}

class FlowTestSocketTest : public FilterProviderHostTest {
protected:
    fnd::FileDescriptor connect() {
        fnd::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = FlowTestSocket::defaultSocketPath();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }
    // Sends lines and reads `replies` lines back.
    std::vector<fnd::Value> exchange(int fd, const std::string& lines, std::size_t replies) {
        EXPECT_TRUE(fnd::writeFully(fd, lines));
        std::vector<fnd::Value> read;
        std::string buffer;
        char chunk[4096];
        while (read.size() < replies) {
            const auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                read.push_back(fnd::parseJSON(buffer.substr(0, newline)));
                buffer.erase(0, newline + 1);
                continue;
            }
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
        return read;
    }
    static std::string text(const fnd::Value& reply, std::string_view key) { return reply.find(key)->asString(); }
};

TEST_F(FlowTestSocketTest, OnlyARootOwnedSettingTurnsItOn) {
    const auto path = FlowTestSocket::settingPath();
    EXPECT_FALSE(FlowTestSocket::enabledBySetting(path));  // missing
    fnd::createDirectories(fnd::parentPath(path));
    fnd::writeFile(path, R"({"enabled": true})", 0600);
    EXPECT_TRUE(FlowTestSocket::enabledBySetting(path));
    ::chmod(path.c_str(), 0666);
    EXPECT_FALSE(FlowTestSocket::enabledBySetting(path));
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
    EXPECT_FALSE(FlowTestSocket::enabledBySetting(path));
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    fnd::writeFile(path, "{}", 0600);
    EXPECT_FALSE(FlowTestSocket::enabledBySetting(path));
}

TEST_F(FlowTestSocketTest, OffersFlowsAndReportsAndReadsBackVerdictsAndUpdates) {
    configure(true);
    host_.refresh();
    FlowTestSocket socket(host_, controller_);
    socket.start();
    struct stat info {};
    ASSERT_EQ(::stat(FlowTestSocket::defaultSocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto first = connect();
    const auto replies =
        exchange(first.get(),
                 R"({"newFlow": {"name": "ok", "remote": {"hostname": "portal.example", "port": "443"},)"
                 R"( "local": {"hostname": "10.0.0.2", "port": "5000"}, "direction": 2}})"
                 "\n"
                 "this is not json\n"
                 R"({"newFlow": {"name": "web", "kind": "browser"}})"
                 "\n"
                 R"({"newFlow": {"name": "no", "remote": {"hostname": "blocked.example", "port": "1"}}})"
                 "\n",
                 3);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(text(replies[0], "verdict"), "allow");
    EXPECT_TRUE(replies[0].find("shouldReport")->asBool());
    EXPECT_EQ(text(replies[1], "name"), "web");
    EXPECT_FALSE(replies[1].find("shouldReport")->asBool());
    EXPECT_EQ(text(replies[2], "verdict"), "drop");
    EXPECT_THAT(capture_.messages("content-filter-host"),
                ::testing::Contains(::testing::StartsWith("Skipping a malformed flow test line: ")));
    first.reset();

    // A flow's name holds on a later connection.
    auto second = connect();
    const auto more = exchange(second.get(),
                               R"({"report": {"name": "ok", "event": 2, "action": 1}})"
                               "\n"
                               R"({"updates": {}})"
                               "\n",
                               2);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(fnd::writeJSON(more[1]), R"({"updates":[{"name":"ok","identifier":")" + text(replies[0], "identifier") +
                                           R"(","verdict":"drop","direction":2}]})");
    EXPECT_THAT(made_[0]->calls, ElementsAre("start", "report 2 " + text(replies[0], "identifier")));
    socket.stop();
}

}  // namespace
}  // namespace tarvelon::platform::network_extension
