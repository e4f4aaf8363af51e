#include "common/config/network_filter_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/matchers.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Status = FilterPreauthorizationStatus;

constexpr const char* kAgent = "/Library/Application Support/Tarvelon/TarvelonAgent";
constexpr const char* kFile = "/Library/Application Support/Tarvelon/TarvelonAgent/daemonconfig.json";
constexpr const char* kFresh =
    R"({"filterPreauthorizationStatus":"notRequested","hostIsolationCommand":{"release":{}}})";

Rule allowPortal() {
    Rule r;
    r.id = "portal";
    r.action = Rule::Action::allow;
    r.remoteEndpointHostname = "portal.example.com";
    r.remoteEndpointPort = 443;
    return r;
}

Settings::Store isolated(Status status) {
    Settings::Store store;
    store.filterPreauthorizationStatus = status;
    store.hostIsolationCommand = HostIsolationCommand::isolate({allowPortal()});
    return store;
}

TEST(NetworkFilterSettings, FirstSharedCreatesTheFile) {
    testing::TempRoot root;
    testing::LogCapture capture;
    root.makeDirectory(kAgent);
    Settings& settings = Settings::shared();
    EXPECT_EQ(&settings, &Settings::shared());
    EXPECT_EQ(settings.url().path(), root(kFile));
    EXPECT_EQ(fnd::readFile(root(kFile)), kFresh);
    EXPECT_EQ(settings.store(), Settings::Store{});
    EXPECT_EQ(capture.messages("network-filter-settings"),
              (std::vector<std::string>{"Network filter settings file does not exist, creating with current settings",
                                        "Saving filter settings to " + root(kFile)}));
    EXPECT_EQ(fnd::listDirectory(root(kAgent)), std::vector<std::string>{"daemonconfig.json"});

    // The content filter's following load with `approved` finds the file: the status stays.
    capture.sink().clear();
    settings.loadOrCreate(Status::approved);
    EXPECT_EQ(settings.store().filterPreauthorizationStatus, Status::notRequested);
    EXPECT_EQ(capture.messages("network-filter-settings"),
              (std::vector<std::string>{"Loaded network filter settings: Store(filterPreauthorizationStatus: "
                                        "notRequested, hostIsolationCommand: release)"}));
}

TEST(NetworkFilterSettings, ChangesAreSavedAndReadBack) {
    testing::TempRoot root;
    root.makeDirectory(kAgent);
    Settings daemon(Settings::defaultURL());
    daemon.loadOrCreate();
    daemon.perform([](Settings::Store& store, const fnd::URL& url) {
        store.filterPreauthorizationStatus = Status::approved;
        store.hostIsolationCommand = HostIsolationCommand::isolate({allowPortal()});
        store.save(url);
    });
    EXPECT_EQ(
        fnd::readFile(root(kFile)),
        R"({"filterPreauthorizationStatus":"approved","hostIsolationCommand":{"isolate":{"rules":[)"
        R"({"id":"portal","action":"allow","remoteEndpointHostname":"portal.example.com","remoteEndpointPort":443}]}}})");

    testing::LogCapture capture;
    Settings extension(Settings::defaultURL());
    extension.loadOrCreate(Status::failed);
    EXPECT_EQ(extension.store(), isolated(Status::approved));
    EXPECT_TRUE(
        capture.contains("Loaded network filter settings: Store(filterPreauthorizationStatus: approved, "
                         "hostIsolationCommand: isolate(rules: 1))"));
    EXPECT_EQ(fnd::listDirectory(root(kAgent)), std::vector<std::string>{"daemonconfig.json"});
}

TEST(NetworkFilterSettings, OneKeyCommandForms) {
    struct Case {
        const char* command;
        std::optional<HostIsolationCommand> expected;  // none: reading fails
    };
    const Case cases[] = {
        {R"({"release":{}})", HostIsolationCommand::release()},
        {R"({"release":{},"other":1})", HostIsolationCommand::release()},
        {R"({"release":{"ignored":true}})", HostIsolationCommand::release()},
        {R"({"isolate":{"rules":[]}})", HostIsolationCommand::isolate({})},
        {R"({"isolate":{"rules":[{"id":"portal","action":"allow","remoteEndpointHostname":"portal.example.com",)"
         R"("remoteEndpointPort":443}]}})",
         HostIsolationCommand::isolate({allowPortal()})},
        {R"({"release":{},"isolate":{"rules":[]}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other":{}})", std::nullopt},
        {R"({"release":true})", std::nullopt},
        {R"({"release":null})", std::nullopt},
        {R"({"isolate":{}})", std::nullopt},
        {R"({"isolate":{"rules":{}}})", std::nullopt},
        {R"({"isolate":{"rules":[{"id":"r","action":"deny"}]}})", std::nullopt},
        {R"("release")", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(fnd::decodeJSON<HostIsolationCommand>(c.command), *c.expected) << c.command;
        } else {
            EXPECT_THROW(fnd::decodeJSON<HostIsolationCommand>(c.command), fnd::DecodingError) << c.command;
        }
    }
    EXPECT_THAT([] { fnd::decodeJSON<HostIsolationCommand>(R"({"release":{},"isolate":{"rules":[]}})"); },
                testing::ThrowsDecodingError(fnd::DecodingError::Kind::typeMismatch,
                                             "Invalid number of keys found, expected one."));
    EXPECT_EQ(fnd::encodeJSON(HostIsolationCommand::release()), R"({"release":{}})");
    EXPECT_EQ(fnd::encodeJSON(HostIsolationCommand::isolate({})), R"({"isolate":{"rules":[]}})");
}

TEST(NetworkFilterSettings, FailedLoadsKeepStoreAndFile) {
    testing::TempRoot root;
    const std::string contents[] = {
        R"({"filterPreauthorizationStatus":"approved"})",
        R"({"hostIsolationCommand":{"release":{}}})",
        R"({"filterPreauthorizationStatus":"Approved","hostIsolationCommand":{"release":{}}})",
        R"({"filterPreauthorizationStatus":"approved","hostIsolationCommand":{"release":{},"isolate":{"rules":[]}}})",
        R"({"filterPreauthorizationStatus":"approved","hostIsolationCommand":{}})",
        R"({"filterPreauthorizationStatus":"approved","hostIsolationCommand":{"isolate":{"rules":[{"id":"x"}]}}})",
        R"({"filterPreauthorizationStatus":"approved","hostIsolationCommand":{"release":{}})",
        "",
        "[]",
    };
    for (const auto& content : contents) {
        root.writeFile(kFile, content);
        Settings settings(Settings::defaultURL());
        settings.perform([](Settings::Store& store, const fnd::URL&) { store = isolated(Status::failed); });
        testing::LogCapture capture;
        settings.loadOrCreate(Status::approved);
        EXPECT_EQ(settings.store(), isolated(Status::failed)) << content;
        EXPECT_EQ(fnd::readFile(root(kFile)), content);
        const auto messages = capture.messages("network-filter-settings");
        ASSERT_EQ(messages.size(), 1u) << content;
        EXPECT_EQ(messages[0].rfind("Unable to reload network settings from " + root(kFile) + ": ", 0), 0u)
            << messages[0];
    }
    // A folder at the path is a failed read, not a missing file.
    fnd::removeItem(root(kFile));
    root.makeDirectory(kFile);
    Settings settings(Settings::defaultURL());
    testing::LogCapture capture;
    settings.loadOrCreate(Status::approved);
    EXPECT_EQ(settings.store(), Settings::Store{});
    EXPECT_EQ(capture.messages("network-filter-settings").size(), 1u);
}

TEST(NetworkFilterSettings, LoadIgnoresTheStatusArgumentWhenTheFileExists) {
    testing::TempRoot root;
    const std::string failed =
        R"({"filterPreauthorizationStatus":"failed","hostIsolationCommand":{"release":{}},"future":[1,2]})";
    root.writeFile(kFile, failed);
    Settings settings(Settings::defaultURL());
    settings.loadOrCreate(Status::approved);
    EXPECT_EQ(settings.store().filterPreauthorizationStatus, Status::failed);
    EXPECT_EQ(fnd::readFile(root(kFile)), failed);
}

TEST(NetworkFilterSettings, DeletedFileIsRecreatedFromMemoryWithTheGivenStatus) {
    testing::TempRoot root;
    root.writeFile(kFile, fnd::encodeJSON(isolated(Status::notRequested)));
    Settings settings(Settings::defaultURL());
    settings.loadOrCreate();
    fnd::removeItem(root(kFile));
    settings.loadOrCreate(Status::approved);
    EXPECT_EQ(settings.store(), isolated(Status::approved));
    EXPECT_EQ(fnd::decodeJSON<Settings::Store>(fnd::readFile(root(kFile))), isolated(Status::approved));
}

TEST(NetworkFilterSettings, SaveFailureIsLoggedAndTheStoreKeepsTheNewValues) {
    testing::TempRoot root;
    testing::LogCapture capture;
    Settings settings(Settings::defaultURL());  // the agent folder does not exist
    settings.perform([](Settings::Store& store, const fnd::URL& url) {
        store.hostIsolationCommand = HostIsolationCommand::isolate({allowPortal()});
        store.save(url);
    });
    EXPECT_TRUE(settings.store().hostIsolationCommand.isIsolate());
    EXPECT_FALSE(fnd::fileExists(root(kAgent)));
    const auto messages = capture.messages("network-filter-settings");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Saving filter settings to " + root(kFile));
    EXPECT_EQ(messages[1].rfind("Unable to save settings: ", 0), 0u) << messages[1];
}

TEST(NetworkFilterSettings, ConcurrentChangesLeaveTheLastStoreOnDisk) {
    testing::TempRoot root;
    root.makeDirectory(kAgent);
    testing::LogCapture capture;
    Settings settings(Settings::defaultURL());
    settings.loadOrCreate();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 10; ++i) {
                settings.perform([&](Settings::Store& store, const fnd::URL& url) {
                    Rule r = allowPortal();
                    r.id = std::to_string(t) + "-" + std::to_string(i);
                    store.hostIsolationCommand = HostIsolationCommand::isolate({r});
                    store.save(url);
                });
            }
        });
    }
    threads.clear();
    EXPECT_EQ(fnd::decodeJSON<Settings::Store>(fnd::readFile(root(kFile))), settings.store());
    EXPECT_EQ(fnd::listDirectory(root(kAgent)), std::vector<std::string>{"daemonconfig.json"});
}

}  // namespace
}  // namespace tarvelon::common
