#include "common/payloads/event_payload_file_coordinator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/locations/shared_locations.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "testing/temp_root.h"

namespace tarvelon::common {
namespace {

namespace fnd = platform::foundation;
using Attempt = EventPayload::UploadAttempt;
using Store = EventPayloadFileCoordinator;

constexpr const char* kCategory = "edr-event-payload-file-coordinator";
// 2025-03-04T08:15:02Z in seconds since 2001.
constexpr double kMarch4 = 762768902;

std::string md5Base64(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return fnd::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

mode_t permissions(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string batch(int i) { return R"({"events":[{"pid":)" + std::to_string(i) + R"(,"path":"\/bin\/sh"}]})"; }

class PayloadStoreTest : public ::testing::Test {
protected:
    testing::TempRoot root;
    testing::LogCapture logs;
    double now = kMarch4;
    int uuidCount = 0;
    fnd::URL baseURL = agentDirectory().appendingPathComponent("events", true);
    std::string base = baseURL.path();

    std::unique_ptr<Store> makeStore(std::optional<Store::Config> config = std::nullopt) {
        return std::make_unique<Store>(
            Store::LogType::edr, baseURL, config, [this] { return fnd::Date{now}; },
            [this] {
                char text[40];
                std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012X", ++uuidCount);
                return std::string(text);
            });
    }

    static Store::Config limits(std::int64_t failures, std::int64_t stored, std::int64_t atOnce, double age = 3600) {
        return Store::Config{failures, stored, atOnce, age};
    }

    std::vector<std::string> entries() const { return fnd::listDirectory(base); }
    std::string catalogPath() const { return base + "/catalog.json"; }
    std::vector<EventPayload> catalog() const {
        auto records = fnd::decodeJSON<std::vector<EventPayload>>(fnd::readFile(catalogPath()));
        std::sort(records.begin(), records.end(),
                  [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        return records;
    }
    // Stores `count` batches one second apart and returns them oldest first.
    std::vector<EventPayload> storeBatches(Store& store, int count) {
        for (int i = 0; i < count; ++i) {
            store.storePayload(batch(i), i + 1);
            now += 1;
        }
        return catalog();
    }
};

TEST_F(PayloadStoreTest, WritesOneStandardFrameAndCataloguesIt) {
    now = kMarch4 + 0.75;
    auto store = makeStore();
    const std::string data = batch(7);
    store->storePayload(data, 3);

    const std::string name = "events_2025-03-04T081502Z_00000000-0000-4000-8000-000000000001.json.zst";
    const std::string file = base + "/" + name;
    EXPECT_EQ(entries(), (std::vector<std::string>{"catalog.json", name}));
    EXPECT_EQ(permissions(base), 0700u);
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(catalogPath()), 0600u);

    const std::string compressed = fnd::readFile(file);
    EXPECT_EQ(ZStd::decompress(compressed), data);
    if (std::system("command -v zstd >/dev/null 2>&1") == 0) {
        FILE* pipe = ::popen(("zstd -d -q -c '" + file + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0);
        EXPECT_EQ(out, data);
    }

    const std::string text = fnd::readFile(catalogPath());
    EXPECT_NE(text.find(R"("url":"file:\/\/\/)"), std::string::npos) << text;
    EXPECT_NE(text.find("Application%20Support"), std::string::npos) << text;
    const auto records = catalog();
    ASSERT_EQ(records.size(), 1u);
    const EventPayload& record = records[0];
    EXPECT_EQ(record.url, baseURL.appendingPathComponent(name));
    EXPECT_EQ(record.eventCount, 3);
    EXPECT_EQ(record.size, static_cast<std::int64_t>(compressed.size()));
    EXPECT_EQ(record.signature, md5Base64(compressed));
    EXPECT_EQ(record.signature.size(), 24u);
    EXPECT_TRUE(record.isCompressed);
    EXPECT_EQ(record.createdAt, fnd::Date{kMarch4 + 0.75});
    EXPECT_EQ(store->retrievePendingUploads(), records);

    const std::string catalogURL = baseURL.appendingPathComponent("catalog.json").absoluteString();
    EXPECT_EQ(logs.messages(kCategory),
              (std::vector<std::string>{
                  "Reading payload catalog for initial setup",
                  "Reading saved payloads from " + catalogURL + " if present",
                  "Failed to read payload catalog: Unable to open " + catalogPath() + ": No such file or directory",
                  "Mediator writing file: " + name + ", compressed size: " + std::to_string(compressed.size()) +
                      " bytes, event count: 3, signature: " + record.signature,
                  "Updated payload catalog",
                  "Returning 1 pending uploads of 1 total",
              }));
    for (const auto& entry : logs.sink().entries()) EXPECT_EQ(entry.subsystem, platform::oslog::defaultSubsystem());
}

TEST_F(PayloadStoreTest, SiemStoreLogsInItsOwnCategory) {
    Store store(Store::LogType::siem, baseURL);
    EXPECT_TRUE(store.retrievePendingUploads().empty());
    EXPECT_TRUE(logs.messages(kCategory).empty());
    EXPECT_EQ(logs.messages("siem-event-payload-file-coordinator").front(),
              "Reading payload catalog for initial setup");
}

TEST_F(PayloadStoreTest, HandsOutOldestFirstUpToTheLimitUntilResultsComeBack) {
    auto store = makeStore(limits(5, 100, 25));
    const auto stored = storeBatches(*store, 30);
    ASSERT_EQ(stored.size(), 30u);

    // Handing out does not rewrite the catalog.
    fnd::removeItem(catalogPath());
    const auto first = store->retrievePendingUploads();
    EXPECT_EQ(first, std::vector<EventPayload>(stored.begin(), stored.begin() + 25));
    EXPECT_EQ(store->retrievePendingUploads(), std::vector<EventPayload>(stored.begin() + 25, stored.end()));
    EXPECT_TRUE(store->retrievePendingUploads().empty());
    EXPECT_FALSE(fnd::fileExists(catalogPath()));

    // No results: everything listed is pending again and nothing else changes.
    store->postprocessUploadResults(first, std::nullopt);
    EXPECT_EQ(catalog(), stored);
    EXPECT_EQ(store->retrievePendingUploads(), first);
    EXPECT_EQ(store->takeFilesDeleted(), 0);

    const auto messages = logs.messages(kCategory);
    for (const char* line :
         {"Returning 25 pending uploads of 30 total", "Returning 5 pending uploads of 30 total",
          "Returning 0 pending uploads of 30 total", "Postprocessing 25 payloads with 0 upload results"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << line;
    }
}

TEST_F(PayloadStoreTest, SettlesEachKindOfAttempt) {
    auto store = makeStore(limits(5, 100, 25));
    const auto stored = storeBatches(*store, 4);
    const EventPayload &completed = stored[0], &notified = stored[1], &failing = stored[2], &silent = stored[3];
    ASSERT_EQ(store->retrievePendingUploads(), stored);

    EventPayload drifted = failing;
    drifted.createdAt.timeIntervalSinceReferenceDate += 0.001;
    EventPayload stranger = failing;
    stranger.url = baseURL.appendingPathComponent("elsewhere.json.zst");
    UploadResults results{
        {completed, Attempt::completed()},
        {notified, Attempt::failedToNotifyPortal("notice failed", fnd::URL::parse("https://portal.example/n"))},
        {failing, Attempt::failedToUpload("put failed")},
        {drifted, Attempt::completed()},
        {stranger, Attempt::completed()},
    };
    logs.sink().clear();
    store->postprocessUploadResults(stored, results);

    EXPECT_FALSE(fnd::fileExists(completed.url.path()));
    EXPECT_FALSE(fnd::fileExists(notified.url.path()));
    EXPECT_TRUE(fnd::fileExists(failing.url.path()));
    EXPECT_EQ(store->takeFilesDeleted(), 0);
    EXPECT_EQ(catalog(), (std::vector<EventPayload>{failing, silent}));
    EXPECT_EQ(
        logs.messages(kCategory),
        (std::vector<std::string>{
            "Postprocessing 4 payloads with 5 upload results",
            "Postprocess payload: " + completed.url.lastPathComponent() + ", upload result was completed",
            "Removing payload at " + completed.url.path(),
            "Postprocess payload: " + notified.url.lastPathComponent() +
                R"(, upload result was failedToNotifyPortal(errorMessage: "notice failed", notifyURL: https://portal.example/n))",
            "Removing payload at " + notified.url.path(),
            "Postprocess payload: " + failing.url.lastPathComponent() +
                R"(, upload result was failedToUpload(errorMessage: "put failed"))",
            "Updated payload catalog",
        }));

    // Failures 2 to 5 keep the payload; the sixth deletes it and counts.
    for (int failure = 2; failure <= 6; ++failure) {
        const auto handed = store->retrievePendingUploads();
        ASSERT_EQ(handed, (std::vector<EventPayload>{failing, silent})) << failure;
        store->postprocessUploadResults(handed, UploadResults{{failing, Attempt::failedToUpload("again")}});
        EXPECT_EQ(fnd::fileExists(failing.url.path()), failure <= 5) << failure;
    }
    EXPECT_TRUE(logs.contains("Event payload " + failing.url.lastPathComponent() + " failed too many times, removing"));
    EXPECT_EQ(store->takeFilesDeleted(), 1);
    EXPECT_EQ(store->takeFilesDeleted(), 0);
    EXPECT_EQ(catalog(), (std::vector<EventPayload>{silent}));

    // A late result for a payload that is gone changes nothing.
    store->postprocessUploadResults({completed}, UploadResults{{completed, Attempt::failedToUpload("late")}});
    EXPECT_EQ(catalog(), (std::vector<EventPayload>{silent}));
    EXPECT_EQ(store->retrievePendingUploads(), (std::vector<EventPayload>{silent}));
}

TEST_F(PayloadStoreTest, CountLimitDeletesTheOldestEvenWhileInProgress) {
    // Files removed and catalogs replaced are let go of by the store's worker, never kept open.
    const auto openDescriptors = [] { return fnd::listDirectory("/proc/self/fd").size(); };
    const std::size_t descriptorsBefore = openDescriptors();
    auto store = makeStore(limits(5, 3, 25));
    const auto stored = storeBatches(*store, 3);
    ASSERT_EQ(store->retrievePendingUploads().size(), 3u);

    store->storePayload(batch(3), 1);
    EXPECT_FALSE(fnd::fileExists(stored[0].url.path()));
    EXPECT_TRUE(logs.contains("Will remove 1 payloads to stay below maximum of 3"));
    EXPECT_EQ(store->takeFilesDeleted(), 1);
    EXPECT_EQ(store->takeFilesDeleted(), 0);
    const auto after = catalog();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], stored[1]);

    // The result for the deleted payload is ignored; the others settle normally.
    store->postprocessUploadResults(stored, UploadResults{{stored[0], Attempt::completed()}});
    EXPECT_EQ(store->takeFilesDeleted(), 0);
    EXPECT_EQ(store->retrievePendingUploads(), after);

    // A file already gone still leaves the catalog and still counts.
    now += 1;
    fnd::removeItem(after[0].url.path());
    store->storePayload(batch(4), 1);
    EXPECT_TRUE(logs.contains("Error removing payload: Unable to remove " + after[0].url.path() +
                              ": No such file or directory"));
    EXPECT_EQ(store->takeFilesDeleted(), 1);
    EXPECT_EQ(catalog().front(), after[1]);

    store.reset();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(PayloadStoreTest, RestoreKeepsOnlyYoungCataloguedPayloadFiles) {
    std::vector<EventPayload> stored;
    {
        auto first = makeStore();
        first->storePayload(batch(1), 1);  // kMarch4: too old at the restart below
        now = kMarch4 + 1;
        first->storePayload(batch(2), 2);  // exactly the maximum age at the restart
        now = kMarch4 + 3000;
        first->storePayload(batch(3), 3);
        stored = catalog();
    }
    const EventPayload &tooOld = stored[0], &boundary = stored[1], &young = stored[2];

    // Strays of every kind, links among them, and catalogue records naming a file outside the
    // folder and one file twice.
    const std::string outside = root.writeFile("/outside.txt", "not a payload");
    root.writeFile(base.substr(root.path().size()) + "/.hidden", "x");
    root.writeFile(base.substr(root.path().size()) + "/stray/inner.txt", "x");
    root.writeFile(base.substr(root.path().size()) + "/events_stray.json.zst", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (base + "/link.json.zst").c_str()), 0);
    ASSERT_EQ(::symlink(young.url.path().c_str(), (base + "/alias").c_str()), 0);
    EventPayload outsideRecord = young;
    outsideRecord.url = fnd::URL::fileURL(outside);
    EventPayload linkRecord = young;
    linkRecord.url = baseURL.appendingPathComponent("link.json.zst");
    auto records = stored;
    records.push_back(outsideRecord);
    records.push_back(linkRecord);
    records.push_back(young);
    fnd::writeFile(catalogPath(), fnd::encodeJSON(records));

    logs.sink().clear();
    now = kMarch4 + 1 + 3600;
    auto store = makeStore();
    EXPECT_EQ(store->retrievePendingUploads(), (std::vector<EventPayload>{boundary, young}));

    EXPECT_EQ(entries(), (std::vector<std::string>{"catalog.json", boundary.url.lastPathComponent(),
                                                   young.url.lastPathComponent()}));
    EXPECT_EQ(fnd::readFile(outside), "not a payload");
    EXPECT_EQ(catalog(), (std::vector<EventPayload>{boundary, young}));
    EXPECT_EQ(store->takeFilesDeleted(), 0);

    const auto url = [&](const std::string& name) { return baseURL.appendingPathComponent(name).absoluteString(); };
    const auto removing = [&](const std::string& name) {
        return "Removing extraneous or outdated file in payload directory: " + url(name);
    };
    EXPECT_EQ(logs.messages(kCategory), (std::vector<std::string>{
                                            "Reading payload catalog for initial setup",
                                            "Reading saved payloads from " + url("catalog.json") + " if present",
                                            "Read 6 saved payloads from disk",
                                            "Checking files in payload directory",
                                            removing(".hidden"),
                                            removing("alias"),
                                            removing(tooOld.url.lastPathComponent()),
                                            "Restoring payload for URL: " + boundary.url.absoluteString(),
                                            "Restoring payload for URL: " + young.url.absoluteString(),
                                            removing("events_stray.json.zst"),
                                            removing("link.json.zst"),
                                            removing("stray"),
                                            "Recovered 2 relevant payloads after pruning",
                                            "Updated payload catalog",
                                            "Returning 2 pending uploads of 2 total",
                                        }));
}

TEST_F(PayloadStoreTest, UnreadableCatalogLeavesTheFolderUntilACatalogReads) {
    struct Case {
        const char* name;
        std::function<void(const std::string& catalogPath)> prepare;
    };
    const Case cases[] = {
        {"missing", [](const std::string&) {}},
        {"not JSON", [](const std::string& path) { fnd::writeFile(path, "[{\"url\":"); }},
        {"bad URL",
         [](const std::string& path) {
             fnd::writeFile(
                 path,
                 R"([{"url":"no scheme","eventCount":1,"size":1,"signature":"s","isCompressed":true,"createdAt":1}])");
         }},
        {"a link",
         [this](const std::string& path) {
             ASSERT_EQ(::symlink(root.writeFile("/elsewhere.json", "[]").c_str(), path.c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (fnd::fileExists(base) || fnd::isDirectory(base)) fnd::removeItem(base);
        ::unlink(catalogPath().c_str());
        root.writeFile(base.substr(root.path().size()) + "/events_old.json.zst", "stray");
        c.prepare(catalogPath());
        logs.sink().clear();

        auto store = makeStore();
        store->storePayload(batch(1), 1);
        EXPECT_EQ(logs.messages(kCategory).at(2).rfind("Failed to read payload catalog: ", 0), 0u)
            << logs.messages(kCategory).at(2);
        EXPECT_TRUE(fnd::fileExists(base + "/events_old.json.zst"));
        const auto records = catalog();
        ASSERT_EQ(records.size(), 1u);

        // The next start reads the catalog the store wrote, and removes what it does not list.
        store = makeStore();
        EXPECT_EQ(store->retrievePendingUploads(), records);
        EXPECT_EQ(entries(), (std::vector<std::string>{"catalog.json", records[0].url.lastPathComponent()}));
    }
}

TEST_F(PayloadStoreTest, LinkedFolderIsNeverEmptied) {
    // A link in place of the payload folder must not make the restore delete what it points to.
    const std::string target = root.makeDirectory("/Library/Keep");
    root.writeFile("/Library/Keep/important.txt", "keep");
    root.writeFile("/Library/Keep/catalog.json", "[]");
    fnd::createDirectories(base.substr(0, base.rfind('/')));
    ASSERT_EQ(::symlink(target.c_str(), base.c_str()), 0);

    auto store = makeStore();
    EXPECT_TRUE(store->retrievePendingUploads().empty());
    EXPECT_TRUE(logs.contains("Failed to read payload catalog: Unable to list " + base +
                              ": Too many levels of symbolic links"));
    EXPECT_EQ(fnd::readFile(target + "/important.txt"), "keep");
}

TEST_F(PayloadStoreTest, FolderThatCannotBeMadeFailsOnlyStoring) {
    root.writeFile("/blocked", "a file where a folder belongs");
    Store store(Store::LogType::edr, fnd::URL::fileURL(root("/blocked/events"), true));
    EXPECT_TRUE(store.retrievePendingUploads().empty());
    EXPECT_THROW(store.storePayload(batch(1), 1), fnd::FileError);
    store.postprocessUploadResults({}, UploadResults{});

    const auto messages = logs.messages(kCategory);
    const auto startsWith = [&](const std::string& prefix) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(startsWith("Failed to read payload catalog: Unable to create directory " + root("/blocked")), 1);
    EXPECT_EQ(startsWith("Unable to update catalog: "), 1);
    EXPECT_EQ(startsWith("Mediator writing file"), 0);
}

// A batch whose catalog entry cannot be saved would be deleted as extraneous at the next start:
// storing it fails instead, leaving no file, so that the caller still holds the events.
TEST_F(PayloadStoreTest, CatalogThatCannotBeSavedFailsStoringAndLeavesNoFile) {
    fnd::createDirectories(base + "/catalog.json");
    fnd::writeFile(base + "/catalog.json/blocker", "");
    auto store = makeStore();
    EXPECT_THROW(store->storePayload(batch(1), 1), fnd::FileError);
    EXPECT_EQ(entries(), std::vector<std::string>{"catalog.json"});
    EXPECT_TRUE(store->retrievePendingUploads().empty());
    const auto messages = logs.messages(kCategory);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Unable to update payload catalog: "); }),
              1);

    fnd::removeItem(base + "/catalog.json");
    store->storePayload(batch(2), 1);
    ASSERT_EQ(catalog().size(), 1u);
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(ZStd::decompress(fnd::readFile(catalog()[0].url.path())), batch(2));
}

TEST_F(PayloadStoreTest, PayloadWriteThatFailsPartWayLeavesNoFile) {
    auto store = makeStore();
    store->storePayload(batch(1), 1);
    // Incompressible bytes larger than the file-size limit: the write fails part-way, as on a
    // full disk.
    std::string noise(200000, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(store->storePayload(noise, 1), fnd::FileError);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(entries().size(), 2u);  // the catalog and the first batch
    EXPECT_EQ(catalog().size(), 1u);
}

TEST_F(PayloadStoreTest, ConcurrentCallersEachGetWholeOperations) {
    std::atomic<int> tick{0};
    Store store(Store::LogType::edr, baseURL, limits(5, 1000, 1000), [&] { return fnd::Date{kMarch4 + tick++}; });
    std::vector<std::thread> threads;
    std::atomic<std::size_t> handedOut{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                store.storePayload(batch(t * 100 + i), 1);
                handedOut += store.retrievePendingUploads().size();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    handedOut += store.retrievePendingUploads().size();
    EXPECT_EQ(handedOut, 40u) << "each payload handed out exactly once";
    EXPECT_EQ(catalog().size(), 40u);
    EXPECT_EQ(entries().size(), 41u);
}

// A writer process killed (SIGKILL) at random moments, again and again, on one folder: after every
// kill the catalog on disk reads, and every payload it names is there, whole and as signed. The
// writer stores batches, settles uploads (so that payloads leave) and keeps the count limit busy, so
// that kills land in every step of an operation, start-up included.
TEST(PayloadStoreKill, EveryCataloguedPayloadIsWholeAfterEachKill) {
    testing::TempRoot root;
    const fnd::URL baseURL = agentDirectory().appendingPathComponent("events", true);
    const std::string base = baseURL.path();
    const Store::Config config{.maxAllowedUploadFailures = 1, .maxPayloadsToStore = 4, .maxPayloadsToUploadAtOnce = 2};
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    const auto writer = [&](int progress) {
        platform::oslog::setStandardErrorEnabled(false);
        Store store(Store::LogType::edr, baseURL, config);
        for (int i = 0;; ++i) {
            std::string batch = "[";
            for (int event = 0; event < 400 + i % 7 * 100; ++event)
                batch += R"({"pid":)" + std::to_string(event * i) + "},";
            store.storePayload(batch + "{}]", 1);
            if (i % 3 == 2) {
                const auto handed = store.retrievePendingUploads();
                UploadResults results;
                if (!handed.empty()) results.emplace(handed.front(), Attempt::completed());
                if (handed.size() > 1) results.emplace(handed.back(), Attempt::failedToUpload("again"));
                store.postprocessUploadResults(handed, results);
            }
            const char done = 1;
            if (::write(progress, &done, 1) != 1) ::_exit(1);
        }
    };

    int checkedPayloads = 0;
    bool catalogSeen = false;
    for (int kill = 0; kill < 40; ++kill) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            writer(progress[1]);
        }
        ::close(progress[1]);
        // A few operations in, then a pause that ends anywhere inside the next ones.
        char done = 0;
        for (int stores = std::uniform_int_distribution<int>(0, 3)(random); stores > 0; --stores) {
            if (::read(progress[0], &done, 1) != 1) break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 8000)(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;

        SCOPED_TRACE("kill " + std::to_string(kill));
        const std::string catalogPath = base + "/catalog.json";
        if (!fnd::fileExists(catalogPath)) {
            ASSERT_FALSE(catalogSeen) << "the catalog went missing";
            continue;
        }
        catalogSeen = true;
        std::vector<EventPayload> records;
        ASSERT_NO_THROW(records = fnd::decodeJSON<std::vector<EventPayload>>(fnd::readFile(catalogPath)));
        for (const auto& record : records) {
            std::string bytes;
            ASSERT_NO_THROW(bytes = fnd::readFile(record.url.path())) << record.url.path();
            EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), record.size) << record.url.path();
            EXPECT_EQ(md5Base64(bytes), record.signature) << record.url.path();
            EXPECT_NO_THROW(ZStd::decompress(bytes)) << record.url.path();
            ++checkedPayloads;
        }
    }
    EXPECT_GT(checkedPayloads, 0) << "no kill found a catalogued payload";

    // The next start keeps exactly what the catalog names and clears what the kills left.
    platform::oslog::setStandardErrorEnabled(false);
    Store store(Store::LogType::edr, baseURL, config);
    store.retrievePendingUploads();
    std::vector<std::string> expected{"catalog.json"};
    for (const auto& payload : fnd::decodeJSON<std::vector<EventPayload>>(fnd::readFile(base + "/catalog.json"))) {
        expected.push_back(payload.url.lastPathComponent());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fnd::listDirectory(base), expected);
    platform::oslog::setStandardErrorEnabled(true);
}

}  // namespace
}  // namespace tarvelon::common
