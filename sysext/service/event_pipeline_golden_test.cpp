// The whole notification pipeline on a fixed replay: the endpoint-security client, the process
// store, labelling, enrichment, export to stored batches and a dump. Everything the output depends
// on comes through the collaborators' seams (clocks, id sources, the user directory, files under a
// temporary root), so the stored batches, the dump and the pipeline's log lines must equal the
// recorded ones byte for byte.
//
// The recorded files live in testdata/pipeline. The replays name the temporary root (where the
// executables are) "@ROOT@"; the outputs write the root folder's own name (random) as "@ROOT_NAME@",
// which covers every spelling of a path under it. Everything else is literal. After a deliberate
// change of output, TARVELON_UPDATE_GOLDEN=1 rewrites them from the run.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/payloads/event_payload_file_coordinator.h"
#include "common/zstd/zstd.h"
#include "platform/endpoint_security/replay.h"
#include "platform/endpoint_security/simulated_service.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "sysext/client/event_monitor.h"
#include "sysext/export/event_exporter.h"
#include "sysext/process/process_test_support.h"
#include "sysext/service/event_manager.h"
#include "testing/macho_writer.h"
#include "testing/temp_root.h"

namespace tarvelon::sysext {
namespace {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
using namespace test_support;

constexpr auto kDeadline = std::chrono::seconds(60);
const std::string kGoldenDirectory = std::string(PIPELINE_GOLDEN_DIR) + "/pipeline";
// The log categories whose lines one thread writes in a fixed order.
const std::vector<std::string> kLogCategories = {"event-manager", "process-store",  "process-filter", "process-record",
                                                 "event-cache",   "user-directory", "event-exporter"};

bool updatingGolden() {
    const char* value = std::getenv("TARVELON_UPDATE_GOLDEN");
    return value != nullptr && std::string(value) == "1";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Compares one output with its recorded file (or records it), naming the first differing byte.
void expectRecorded(const std::string& name, const std::string& actual, const std::string& rootName) {
    const std::string path = kGoldenDirectory + "/" + name;
    if (updatingGolden()) {
        fnd::writeFileAtomically(path, replaced(actual, rootName, "@ROOT_NAME@"));
        return;
    }
    ASSERT_TRUE(fnd::fileExists(path)) << "no recorded " << name;
    const std::string expected = replaced(fnd::readFile(path), "@ROOT_NAME@", rootName);
    if (expected == actual) return;
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    const std::size_t from = at < 120 ? 0 : at - 120;
    ADD_FAILURE() << name << " differs at byte " << at << " (recorded " << expected.size() << " bytes, now "
                  << actual.size() << ")\nrecorded: ..." << expected.substr(from, 240) << "\nnow:      ..."
                  << actual.substr(from, 240);
}

// Ids "<prefix>-0000-4000-8000-<counter>" in the order asked for.
fnd::UUIDSource countingIDs(std::string prefix) {
    auto next = std::make_shared<std::atomic<unsigned>>(0);
    return [prefix = std::move(prefix), next] {
        char text[37];
        std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012X", prefix.c_str(), next->fetch_add(1) + 1);
        return std::string(text);
    };
}

RecordIDSource countingRecordIDs() {
    return [texts = countingIDs("00000000")] { return *fnd::UUID::fromString(texts()); };
}

class RecordingUsers : public UsernameFetching {
public:
    std::optional<std::string> lookUpUsername(std::uint32_t uid) override {
        if (uid == 503) throw std::runtime_error("directory unavailable");
        if (uid == 501) return "ada";
        if (uid == 0) return "root";
        return std::nullopt;
    }
};

std::vector<common::ProcessRule> labelRules() {
    auto named = [](const std::string& name) {
        common::ProcessCriteria criteria;
        criteria.name = fixedValues({name});
        return criteria;
    };
    auto on = [](std::optional<common::ProcessCriteria> process, std::optional<common::ProcessCriteria> parent = {},
                 std::optional<common::ProcessCriteria> grandparent = {}) {
        return common::ProcessAncestryCriteria{std::move(grandparent), std::move(parent), std::move(process)};
    };
    common::ProcessCriteria compiler;
    compiler.executable = regexValues({"/clang$"});
    common::ProcessCriteria downloads;
    downloads.commandLine = regexValues({"https?://", "ftp://"});
    common::ProcessCriteria signedByApple;
    signedByApple.signingID = fixedValues({"com.apple.git"});
    common::ProcessCriteria team;
    team.teamID = fixedValues({"APPLE12345"});
    common::ProcessCriteria platformShell = named("zsh");
    platformShell.isPlatformBinary = true;
    common::ProcessCriteria notTrue;
    notTrue.name = fixedValues({"true", "git"}, true);
    notTrue.executable = regexValues({"/usr/bin/"});
    return {
        processRule("Shell", on(named("zsh")), {.propagate = true}),
        processRule("Git", on(named("git"))),
        processRule("Compiler", on(compiler)),
        processRule("Downloader", on(downloads)),
        processRule("", on(named("true")), {.filter = true}),
        processRule("Nested", on(named("bash"), named("sh"))),
        processRule("DeepCompiler", on(named("clang"), std::nullopt, named("bash"))),
        processRule("", on(signedByApple)),
        processRule("Team", on(team)),
        processRule("PlatformShell", on(platformShell)),
        processRule("Fetcher", on(named("curl")), {.bypassFilter = true}),
        processRule("Installer", on(named("bash")), {.propagate = true}),
        processRule("NotTrue", on(notTrue)),
    };
}

std::vector<common::CreateFileRule> createFileRules() {
    auto rule = [](const std::string& tag, common::CreateFileRule::Criteria::File file,
                   std::optional<common::ProcessAncestryCriteria> ancestry, RuleFlags flags) {
        return common::CreateFileRule(metadataFor(tag, flags), common::CreateFileRule::Criteria{file, ancestry}, {});
    };
    common::CreateFileRule::Criteria::File plist;
    plist.extension = fixedValues({"plist"});
    common::CreateFileRule::Criteria::File ignored;
    ignored.name = fixedValues({"ignore.me"});
    common::CreateFileRule::Criteria::File underTmp;
    underTmp.path = regexValues({"^/tmp/"});
    common::ProcessCriteria bySh;
    bySh.name = fixedValues({"sh"});
    return {rule("LaunchAgent", plist, std::nullopt, {}), rule("", ignored, std::nullopt, {.filter = true}),
            rule("TempBySh", underTmp, common::ProcessAncestryCriteria{std::nullopt, std::nullopt, bySh}, {})};
}

class EventPipelineGoldenTest : public ::testing::Test {
protected:
    EventPipelineGoldenTest() {
        writeExecutables();
        filter.loadRules(labelRules(), createFileRules());

        EventManager::Collaborators collaborators;
        collaborators.processFilter = &filter;
        collaborators.userDirectory =
            std::make_shared<UserDirectory>(std::make_shared<RecordingUsers>(), 60.0, clock());
        collaborators.fileHasher = &hasher;
        collaborators.machOParser = &parser;
        collaborators.metrics = std::make_shared<EventMetrics>(std::make_shared<ResourceMonitor>(), clock());
        collaborators.clock = clock();
        collaborators.eventCacheClock = [this] {
            return std::chrono::nanoseconds(
                static_cast<std::int64_t>((now.load() + fnd::Date::kSecondsFrom1970To2001) * 1e9));
        };
        // Every handling takes one microsecond.
        collaborators.handlingClock = [ticks = std::make_shared<std::atomic<std::int64_t>>(0)] {
            return std::chrono::steady_clock::time_point(std::chrono::microseconds(ticks->fetch_add(1)));
        };
        collaborators.recordIDs = countingRecordIDs();
        collaborators.mountHandling.analyze = [](const std::string&, const common::InstallerAnalyzerConfig&) {
            AnalysisResults results;
            results.filenameAnalysis.matches = {"Install"};
            results.confidenceScore = 40;
            results.severity = "medium";
            results.severityDetails = "filename";
            return results;
        };
        collaborators.mountHandling.showNotice = [](const auto&, const auto&) {};
        manager = std::make_shared<EventManager>(std::move(collaborators));
        manager->setOnMessageProcessed([this](es::RetainedMessage& message) {
            message.release();
            std::lock_guard lock(mutex);
            ++handled;
            handledChanged.notify_all();
        });

        EventExporter::Options options;
        options.clock = clock();
        options.uuids = countingIDs("BA7C0000");
        options.bundleShortVersion = [] { return std::optional<std::string>("9.8.7"); };
        common::EventPayloadFileCoordinator::Config storeConfig;
        storeConfig.maxPayloadsToStore = 100;
        storeConfig.maxPayloadsToUploadAtOnce = 100;
        auto storeTime = std::make_shared<std::atomic<int>>(0);
        store = std::make_shared<common::EventPayloadFileCoordinator>(
            common::EventPayloadFileCoordinator::LogType::edr, fnd::URL::fileURL(root("/events"), true), storeConfig,
            [storeTime] { return fnd::Date{788000000.0 + storeTime->fetch_add(1)}; }, countingIDs("F11E0000"));
        exporter = std::make_unique<EventExporter>(store, options);
        config.settings.uploadChunkSize = 12;
        config.labelHashesByRuleset = {{"default_rules", "0a1b2c"}, {"extra", "3d4e5f"}};

        monitor = std::make_unique<EventMonitor<EventManager>>(
            service, manager,
            std::vector<es::es_event_type_t>{es::ES_EVENT_TYPE_NOTIFY_EXEC, es::ES_EVENT_TYPE_NOTIFY_FORK,
                                             es::ES_EVENT_TYPE_NOTIFY_EXIT, es::ES_EVENT_TYPE_NOTIFY_CREATE,
                                             es::ES_EVENT_TYPE_NOTIFY_MOUNT, es::ES_EVENT_TYPE_NOTIFY_LOGIN_LOGIN});
    }

    ~EventPipelineGoldenTest() override { monitor.reset(); }

    fnd::Clock clock() {
        return [this] { return fnd::Date{now.load()}; };
    }

    void writeExecutables() {
        using testing::MachOWriter;
        const std::string thin = MachOWriter()
                                     .header(0x0100000C, 0, 2, 0x00200085)
                                     .dylib(0x0000000C, "/usr/lib/libSystem.B.dylib")
                                     .dylib(0x80000018, "@rpath/libgit2.dylib")
                                     .rpath("@executable_path/../lib")
                                     .buildVersion(0x000D0000)
                                     .bytes();
        const std::string intel =
            MachOWriter().header(0x01000007, 3, 2, 0x00000085).versionMin(0x000A0F00).encryption(true, 1).bytes();
        root.writeFile("/usr/bin/git", thin);
        root.writeFile("/usr/bin/clang", testing::fatImage({{0x01000007, 3, intel}, {0x0100000C, 2, thin}}));
        root.writeFile("/usr/bin/python3", "#!/usr/bin/env python3\nprint('not Mach-O')\n");
        root.writeFile("/usr/bin/true", "true");
        root.writeFile("/usr/bin/curl", MachOWriter(false, true).header(7, 3, 2, 1).bytes());
        root.writeFile("/bin/bash", "bash bytes");
        root.writeFile("/bin/sh", "sh bytes");
        root.writeFile("/bin/zsh", "zsh bytes");
        root.writeFile("/Volumes/GoldenDisk/Install.app/Contents/MacOS/install", "installer");
    }

    // Plays a recorded replay and waits until every message was handled and the work it started
    // in the background has run.
    void play(const std::string& name) {
        const std::string text = replaced(fnd::readFile(kGoldenDirectory + "/" + name), "@ROOT@", root.path());
        std::size_t expected = 0;
        {
            std::lock_guard lock(mutex);
            expected = handled;
        }
        const auto result = es::replayLines(text, service);
        ASSERT_TRUE(result.errors.empty()) << result.errors.front();
        expected += result.played;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(handledChanged.wait_for(lock, kDeadline, [&] { return handled >= expected; }));
        }
        manager->waitForBackgroundWork();
    }

    std::string storedBatches() {
        std::string all;
        for (const auto& payload : store->retrievePendingUploads()) {
            all += common::ZStd::decompress(fnd::readFile(payload.url.path()));
            all += '\n';
        }
        return all;
    }

    std::string logLines() const {
        std::string all;
        for (const auto& category : kLogCategories) {
            for (const auto& message : logs.messages(category)) {
                all += category + ": " + maskedMilliseconds(message) + '\n';
            }
        }
        return all;
    }

    // How long labelling took is the one reading of a real clock in the lines.
    static std::string maskedMilliseconds(std::string line) {
        const auto in = line.find(" in ");
        const auto ms = line.find("ms: isExcluded");
        if (line.starts_with("Found ") && in != std::string::npos && ms != std::string::npos && in < ms) {
            line.replace(in + 4, ms - in - 4, "N");
        }
        return line;
    }

    testing::TempRoot root;
    testing::LogCapture logs;
    ProcessInfoScope processInfo;
    std::atomic<double> now{787000000.0};  // 2025-12-09
    ProcessFilter filter;
    FileHasher hasher;
    MachOParser parser;
    es::SimulatedService service;
    std::shared_ptr<EventManager> manager;
    std::shared_ptr<common::EventPayloadFileCoordinator> store;
    std::unique_ptr<EventExporter> exporter;
    common::EDRConfig config;
    std::unique_ptr<EventMonitor<EventManager>> monitor;
    std::mutex mutex;
    std::condition_variable handledChanged;
    std::size_t handled = 0;
};

TEST_F(EventPipelineGoldenTest, AFixedReplayGivesTheRecordedBatchesDumpAndLogLines) {
    exporter->monitoringStarted();
    now = now + 30;
    play("export.jsonl");
    now = now + 30;
    auto [events, stats] = manager->takeEvents();
    exporter->exportEvents(events, config, stats);
    const std::string rootName = fnd::lastPathComponent(root.path());
    expectRecorded("batches.jsonl", storedBatches(), rootName);

    now = now + 30;
    play("dump.jsonl");
    const std::string dump = root("/dump.json");
    writeEvents(manager->takeEvents().first, fnd::URL::fileURL(dump));
    expectRecorded("dump.json", fnd::readFile(dump), rootName);

    expectRecorded("log.txt", logLines(), rootName);
    EXPECT_EQ(service.outstandingCount(), 0u);
}

}  // namespace
}  // namespace tarvelon::sysext
