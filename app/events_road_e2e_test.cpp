// The road of one event across the real processes: the extension executable on recorded
// endpoint-security messages, `Tarvelon daemonctl run`, the uploader it starts on demand, and the
// test portal over HTTPS. After EnableEDR, the daemon's beacon hands the extension's payload files
// to the uploader, which stores them as compressed batches and notifies the portal, and the
// extension settles its store with the results.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/file_system.h"
#include "testing/cert_chain.h"
#include "testing/system_root.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"

namespace tarvelon::app {
namespace {

using ::testing::HasSubstr;
using testing::TestPortal;
using Clock = std::chrono::steady_clock;

// A short beacon interval, file creations monitored.
constexpr const char* kPortalSettings =
    R"({"BeaconInterval": 1, "EnableProcessData": true, "EnableFileCreateEvents": true})";

bool eventually(const std::function<bool()>& condition) {
    const auto end = Clock::now() + testing::kSystemDeadline;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

bool anyHolds(const std::vector<std::string>& events, const std::string& text) {
    return std::any_of(events.begin(), events.end(),
                       [&](const std::string& event) { return event.find(text) != std::string::npos; });
}

// The value of one query item, or empty.
std::string queryValue(const std::string& query, const std::string& name) {
    const std::string key = name + "=";
    for (std::size_t start = 0; start <= query.size();) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        if (query.compare(start, key.size(), key) == 0)
            return query.substr(start + key.size(), end - start - key.size());
        start = end + 1;
    }
    return {};
}

class EventsRoad : public ::testing::Test {
protected:
    EventsRoad() {
        testing::trustChain(chain);
        system.enrol(portal.apiURL());
        testing::serveEventSync(portal, kPortalSettings, "road-1");
    }

    static testing::SystemExecutables executables() {
        return {TARVELON_EXECUTABLE, SYSEXT_EXECUTABLE, VELMORA_EXECUTABLE, LAUNCHCTL_TOOL, SYSEXT_CALL};
    }

    std::string logs(const testing::SystemProcess* daemon) const {
        std::string text = daemon ? "--- daemon\n" + daemon->log() : std::string();
        if (platform::foundation::fileExists(root("/extension.log"))) {
            text += "--- extension\n" + platform::foundation::readFile(root("/extension.log"));
        }
        return text;
    }

    // Last: destroyed first, so every process ends before the portal and the root go.
    testing::TempRoot root;
    testing::CertChain chain;
    TestPortal portal{chain};
    testing::SystemRoot system{root, executables()};
};

TEST_F(EventsRoad, RecordedEventsReachThePortalAsCompressedBatchesWithNoticesAndTheStoreSettles) {
    testing::SystemProcess* extension = system.startExtension();
    ASSERT_NE(extension, nullptr);
    testing::SystemProcess* daemon = system.startDaemon();
    ASSERT_NE(daemon, nullptr);

    const testing::ProcessResult enabled = system.callDaemon("EnableEDR");
    ASSERT_EQ(enabled.exitStatus, 0) << enabled.standardError << logs(daemon);
    ASSERT_THAT(enabled.standardOutput, HasSubstr("success: true")) << enabled.standardOutput << logs(daemon);
    ASSERT_TRUE(
        platform::foundation::fileExists(root("/Library/Application Support/Tarvelon/TarvelonAgent/EDRConfig.plist")));

    // The endpoint-security stand-in plays its recording as the extension starts: start it again
    // now that monitoring is on, as after a restart, reading the configuration the daemon saved.
    ASSERT_EQ(extension->stop(SIGTERM), 0) << extension->log();
    extension = system.startExtension(std::string(DEMO_EVENTS));
    ASSERT_NE(extension, nullptr);

    // The shell starting curl, the launch agent written and the disk image mounted.
    std::vector<std::string> events;
    EXPECT_TRUE(eventually([&] {
        events = testing::storedEvents(portal);
        return anyHolds(events, "/usr/bin/curl") && anyHolds(events, "com.example.updater.plist") &&
               anyHolds(events, "/Volumes/Installer");
    })) << ::testing::PrintToString(events)
        << logs(daemon);

    // The results reached the extension, after the notices: its payload files are gone and its catalog names none.
    const std::string catalog = system.eventsFolder() + "/catalog.json";
    EXPECT_TRUE(eventually([&] {
        return system.payloadFiles().empty() && platform::foundation::fileExists(catalog) &&
               nlohmann::json::parse(platform::foundation::readFile(catalog), nullptr, false) ==
                   nlohmann::json::array();
    })) << ::testing::PrintToString(system.payloadFiles())
        << logs(daemon);

    // Every stored batch is zstd, and each was noticed with its event count.
    const auto stored = portal.journal(TestPortal::Route::storage);
    const auto notices = portal.journal(TestPortal::Route::notice);
    ASSERT_FALSE(stored.empty());
    long noticed = 0;
    for (const auto& put : stored)
        EXPECT_EQ(put.header("Content-Type"), std::optional<std::string>("application/zstd"));
    for (const auto& notice : notices) {
        EXPECT_EQ(notice.method, "PUT");
        EXPECT_THAT(notice.path, ::testing::StartsWith("/api/oxa/events/"));
        noticed += std::stol("0" + queryValue(notice.query, "events"));
    }
    EXPECT_EQ(notices.size(), stored.size());
    EXPECT_EQ(noticed, static_cast<long>(testing::storedEvents(portal).size()));

    EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->log();
    EXPECT_EQ(extension->stop(SIGTERM), 0) << extension->log();
}

}  // namespace
}  // namespace tarvelon::app
