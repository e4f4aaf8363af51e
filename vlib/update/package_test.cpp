#include "vlib/update/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/base64.h"
#include "testing/cert_chain.h"
#include "testing/dns_stub.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "testing/zip_writer.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/file.h"
#include "vlib/http/test_resolver.h"
#include "vlib/log/log_capture.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::update {
namespace {

using tarvelon::testing::TestHttpServer;
using tarvelon::testing::ZipWriter;
using ::testing::HasSubstr;

std::string sha256(std::string_view bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), sum, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(sum), size);
}

std::string readFile(const std::string& path) {
    auto bytes = file::Read(path, 1 << 20);
    return bytes ? *bytes : "<missing>";
}

bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

// An update-details file: the header, then tag/length/value records, then the end tag if asked.
std::string details(const std::vector<std::pair<unsigned char, std::string>>& records, bool endTag = true) {
    std::string out = "IUUDFV2";
    for (const auto& [tag, value] : records) {
        out += static_cast<char>(tag);
        const auto length = static_cast<std::uint32_t>(value.size());
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(length >> shift & 0xFF);
        out += value;
    }
    if (endTag) out += '\xFF';
    return out;
}

constexpr std::uint32_t unixMode(mode_t mode) { return static_cast<std::uint32_t>(mode) << 16; }

// Gives at most three bytes per read, as a decompressing stream may.
class TrickleReader final : public file::Reader {
public:
    explicit TrickleReader(std::string bytes) : bytes_(std::move(bytes)) {}
    gostd::Result<std::size_t> Read(char* buffer, std::size_t size) override {
        const std::size_t n = std::min({size, std::size_t{3}, bytes_.size() - at_});
        std::copy_n(bytes_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Service control that records every call and fails as told.
class RecordingServices final : public ServiceControl {
public:
    std::function<gostd::Result<void>(const std::string& call)> answer = [](const std::string&) {
        return gostd::Result<void>();
    };
    std::vector<std::string> calls;

    gostd::Result<void> Stop(const std::string& name) override { return record("stop " + name); }
    gostd::Result<void> Start(const std::string& name) override { return record("start " + name); }
    gostd::Result<void> Delete(const std::string& name) override { return record("delete " + name); }

private:
    gostd::Result<void> record(const std::string& call) {
        calls.push_back(call);
        return answer(call);
    }
};

// A temporary install folder holding an old installation, and a loopback server that offers one
// package at a time.
class PackageTest : public ::testing::Test {
protected:
    PackageTest() {
        install_ = root_.makeDirectory("/install");
        root_.writeFile("/install/TarvelonAgent", "old agent");
        root_.writeFile("/install/lib/old.txt", "old library");
        server_.handle().Get("/agent.wyu", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            ++requests_;
            response.status = status_;
            response.set_content(body_, "application/octet-stream");
        });
        server_.start();
        options_.installDirectory = install_;
        options_.sleeper = &sleeper_;
    }

    // Serves the bytes and returns an offer whose checksum is theirs.
    Manifest offer(const std::string& bytes, int status = 200) {
        std::lock_guard lock(mutex_);
        body_ = bytes;
        status_ = status;
        return Manifest{"agent", "1.2.3", server_.url("/agent.wyu"), vlib::hexText(sha256(bytes))};
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::string packagePath() const { return install_ + "/agent-1.2.3-darwin-amd64.wyu"; }
    std::string stagingPath() const { return install_ + "/agent-1.2.3-darwin-amd64.tmp"; }
    std::string backupPath() const { return install_ + "/agent-1.2.3-darwin-amd64.bak"; }

    // The old installation is as it was and no update folder is left behind.
    void expectOldInstallation() const {
        EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "old agent");
        EXPECT_EQ(readFile(install_ + "/lib/old.txt"), "old library");
        EXPECT_FALSE(exists(install_ + "/lib/new.txt"));
        EXPECT_FALSE(exists(stagingPath()));
    }

    std::vector<std::string> infoLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : log_.entries()) {
            if (entry.rfind("info ", 0) == 0) lines.push_back(entry.substr(5));
        }
        return lines;
    }

    static std::string simplePackage() {
        return ZipWriter()
            .addEntry("base/TarvelonAgent", "new agent", ZIP_OPSYS_UNIX, unixMode(S_IFREG | 0755))
            .addFile("base/lib/new.txt", "new library")
            .finish();
    }

    tarvelon::testing::TempRoot root_;
    log::fakes::LogCapture log_;
    std::string install_;
    context::FakeSleeper sleeper_;
    PackageOptions options_;
    TestHttpServer server_;
    std::mutex mutex_;  // guards body_, status_ and requests_ (the server's thread answers)
    std::string body_;
    int status_ = 200;
    int requests_ = 0;
};

TEST_F(PackageTest, WholeUpdateInstallsNewContentAndCleansUp) {
    const std::string marker = root_("/ran");
    const std::string obsolete = root_.writeFile("/install/obsolete/file", "stale");
    const std::string package =
        ZipWriter()
            .addEntry("base/TarvelonAgent", "new agent", ZIP_OPSYS_UNIX, unixMode(S_IFREG | 0750))
            .addFile("Base/lib/new.txt", "new library")
            .addDirectory("base/lib/empty")
            .addFile("base/lib/sub/deep.txt", "deep")
            .addFile("one.udt", details({{0x58, "echo ran > " + marker}}))
            .addFile("meta/TWO.UDT", details({{0x60, obsolete.substr(0, obsolete.rfind('/'))}}, false))
            .addFile("Other/file", "other")
            .finish();

    auto err = offer(package).Apply(false, options_);

    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "new agent");
    struct stat status {};
    ASSERT_EQ(::stat((install_ + "/TarvelonAgent").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0750u);
    EXPECT_EQ(readFile(install_ + "/lib/new.txt"), "new library");
    EXPECT_EQ(readFile(install_ + "/lib/sub/deep.txt"), "deep");
    EXPECT_TRUE(std::filesystem::is_directory(install_ + "/lib/empty"));
    EXPECT_FALSE(exists(install_ + "/lib/old.txt"));
    EXPECT_EQ(readFile(install_ + "/Other/file"), "other");
    EXPECT_EQ(readFile(marker), "ran\n");
    EXPECT_FALSE(exists(install_ + "/obsolete"));
    EXPECT_FALSE(exists(packagePath()));
    EXPECT_FALSE(exists(stagingPath()));
    EXPECT_FALSE(exists(backupPath()));
    EXPECT_EQ(infoLines(), (std::vector<std::string>{
                               "performing update",
                               "downloading agent version 1.2.3",
                               "extracting agent version 1.2.3",
                               "extracting TarvelonAgent",
                               "extracting lib/new.txt",
                               "extracting lib/empty/",
                               "extracting lib/sub/deep.txt",
                               "parsing one.udt",
                               "parsing meta/TWO.UDT",
                               "extracting Other/file",
                               "applying agent version 1.2.3",
                               "backup TarvelonAgent",
                               "backup lib",
                               "updating Other",
                               "updating TarvelonAgent",
                               "updating lib",
                               "executing echo ran > " + marker,
                               "deleting " + install_ + "/obsolete",
                               "deleting update package for agent version 1.2.3",
                               "update successful",
                           }));
}

TEST_F(PackageTest, ChecksumForms) {
    const std::string package = simplePackage();
    const std::string digest = sha256(package);
    struct Case {
        std::string checksum;
        std::string error;  // empty: the update succeeds
    };
    const std::vector<Case> cases{
        {vlib::hexText(digest), ""},
        {[&] {
             std::string upper = vlib::hexText(digest);
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         ""},
        {platform::foundation::base64Encode(digest), ""},
        {"not a checksum!",
         "unable to perform update: unable to download agent version 1.2.3: "
         "unable to parse checksum: not a checksum!"},
        // A digest of another length never matches.
        {vlib::hexText(digest.substr(0, 16)),
         "unable to perform update: unable to download agent version 1.2.3: "
         "invalid checksum: " +
             vlib::hexText(digest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.checksum);
        root_.writeFile("/install/TarvelonAgent", "old agent");
        Manifest manifest = offer(package);
        manifest.Checksum = c.checksum;
        auto err = manifest.Apply(false, options_);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err->text();
            EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "new agent");
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(), c.error);
            EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "old agent");
        }
    }
}

TEST_F(PackageTest, ManifestIsValidatedBeforeAnythingHappens) {
    const Manifest good = offer(simplePackage());
    struct Case {
        Manifest manifest;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"", "", "", ""}, "missing service"},
        {{"agent", "", "", ""}, "missing version"},
        {{"agent", "1", "", ""}, "missing URL"},
        {{"agent", "1", good.URL, ""}, "missing checksum"},
        // Service and version name a file in the install folder.
        {{"agent", "../../1", good.URL, good.Checksum}, "invalid version"},
    };
    for (const auto& c : cases) {
        auto err = c.manifest.Apply(false, options_);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), "unable to perform update: unable to validate manifest: " + c.error);
    }
    EXPECT_EQ(requests(), 0);
    expectOldInstallation();
}

TEST_F(PackageTest, PresentPackageIsUsedOnlyWhenAccepted) {
    const std::string package = simplePackage();
    const Manifest manifest = offer(package, 500);  // a download would fail
    root_.writeFile("/install/agent-1.2.3-darwin-amd64.wyu", package);

    auto refused = manifest.Apply(false, options_);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text(),
              "unable to perform update: unable to download agent version 1.2.3: "
              "checksum matches previous update attempt");
    EXPECT_TRUE(refused->is(errPackageAlreadyPresent()));
    EXPECT_EQ(readFile(packagePath()), package);
    expectOldInstallation();

    auto accepted = manifest.Apply(true, options_);
    ASSERT_FALSE(accepted) << accepted->text();
    EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "new agent");
    EXPECT_EQ(requests(), 0);
}

TEST_F(PackageTest, MismatchingPresentPackageIsDownloadedAgain) {
    root_.writeFile("/install/agent-1.2.3-darwin-amd64.wyu", "an older, longer, different package file");
    auto err = offer(simplePackage()).Apply(true, options_);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(requests(), 1);
    EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "new agent");
    EXPECT_THAT(log_.entries(), ::testing::Contains("error found existing " + packagePath() +
                                                    " with checksum mismatch, redownloading"));
}

TEST_F(PackageTest, WrongDigestKeepsTheFileAndTheInstallation) {
    const std::string package = simplePackage();
    Manifest manifest = offer(package);
    manifest.Checksum = vlib::hexText(sha256("something else"));
    auto err = manifest.Apply(true, options_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unable to perform update: unable to download agent version 1.2.3: invalid checksum: " +
                               vlib::hexText(sha256(package)));
    EXPECT_EQ(readFile(packagePath()), package);
    struct stat status {};
    ASSERT_EQ(::stat(packagePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    expectOldInstallation();
}

TEST_F(PackageTest, BodyOverTheLimitIsCutAndRefused) {
    options_.limits.packageBytes = 64;
    const std::string body(200, 'x');
    auto err = offer(body).Apply(true, options_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), HasSubstr("invalid checksum: " + vlib::hexText(sha256(body.substr(0, 64)))));
    EXPECT_EQ(readFile(packagePath()), body.substr(0, 64));
}

TEST_F(PackageTest, RefusedReplyIsAnError) {
    auto err = offer("missing", 404).Apply(true, options_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unable to perform update: unable to download agent version 1.2.3: unable to GET " +
                               server_.url("/agent.wyu") + ": 404 Not Found");
    expectOldInstallation();
}

TEST_F(PackageTest, FailedLookupIsResentThroughTheFallbackResolver) {
    tarvelon::testing::DnsStub stub(
        std::map<std::string, std::string>{{tarvelon::testing::CertChain::kHostName, "127.0.0.1"}});
    const settings::Settings saved = settings::Get();
    settings::Settings changed = saved;
    changed.publicResolverAddress = "127.0.0.1";
    changed.publicResolverDNSPort = stub.port();
    settings::Configure(changed);
    // The table standing for the system's resolver does not know the name; only the fallback does.
    http::HostTableScope hosts(http::HostTable{});
    Manifest manifest = offer(simplePackage());
    manifest.URL = server_.hostUrl("/agent.wyu");
    auto err = manifest.Apply(true, options_);
    settings::Configure(saved);
    ASSERT_FALSE(err) << err->text();
    EXPECT_EQ(requests(), 1);
    EXPECT_GE(stub.queries(), 1);
}

TEST_F(PackageTest, EntryCountLimit) {
    options_.limits.entries = 3;
    for (int entries : {3, 4}) {
        SCOPED_TRACE(entries);
        ZipWriter writer;
        for (int i = 0; i < entries; ++i) writer.addFile("base/lib/f" + std::to_string(i), "x");
        auto err = offer(writer.finish()).Apply(true, options_);
        if (entries == 3) {
            EXPECT_FALSE(err) << err->text();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(), "unable to perform update: unable to extract agent version 1.2.3: unable to parse " +
                                       packagePath() + ": found 4 file headers");
            EXPECT_TRUE(exists(packagePath()));
        }
    }
}

TEST_F(PackageTest, NamesLeavingTheStagingFolderAreRefused) {
    struct Case {
        std::string name;
        bool directory;
        std::string shown;  // the name in the error, after "base" is dropped
    };
    const std::vector<Case> cases{
        {"../x", false, "../x"},
        {"base/", true, ""},
        {"lib/../../x", false, "lib/../../x"},
        {"Base/../../escaped", false, "../../escaped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZipWriter writer;
        writer.addFile("base/TarvelonAgent", "new agent");
        if (c.directory) {
            writer.addDirectory(c.name.substr(0, c.name.size() - 1));
        } else {
            writer.addFile(c.name, "escaped");
        }
        auto err = offer(writer.finish()).Apply(true, options_);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text(), "unable to perform update: unable to extract agent version 1.2.3: unable to extract " +
                                   c.shown + ": invalid file path");
        EXPECT_TRUE(exists(packagePath()));
        expectOldInstallation();
        EXPECT_FALSE(exists(install_ + "/x"));
        EXPECT_FALSE(exists(root_.path() + "/x"));
        EXPECT_FALSE(exists(root_.path() + "/escaped"));
    }
}

TEST_F(PackageTest, ExtractedSizeMustStayBelowTheLimit) {
    options_.limits.extractedBytes = 100;
    for (std::size_t second : {40u, 39u}) {
        SCOPED_TRACE(second);
        const std::string package = ZipWriter()
                                        .addFile("base/TarvelonAgent", std::string(60, 'a'))
                                        .addFile("base/lib/new.txt", std::string(second, 'b'))
                                        .finish();
        auto err = offer(package).Apply(true, options_);
        if (second == 40) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(),
                      "unable to perform update: unable to extract agent version 1.2.3: "
                      "unable to extract lib/new.txt: size exceeds 100 bytes");
            expectOldInstallation();
        } else {
            EXPECT_FALSE(err) << err->text();
            EXPECT_EQ(readFile(install_ + "/lib/new.txt"), std::string(39, 'b'));
        }
    }
}

TEST_F(PackageTest, CorruptArchiveAndDetailsFail) {
    auto notZip = offer("this is no archive").Apply(true, options_);
    ASSERT_TRUE(notZip);
    EXPECT_THAT(notZip->text(), HasSubstr("unable to extract agent version 1.2.3: unable to parse " + packagePath()));

    const std::string package =
        ZipWriter().addFile("base/TarvelonAgent", "new agent").addFile("bad.udt", "IUUDFV1").finish();
    auto badDetails = offer(package).Apply(true, options_);
    ASSERT_TRUE(badDetails);
    EXPECT_EQ(badDetails->text(),
              "unable to perform update: unable to extract agent version 1.2.3: "
              "unable to parse bad.udt: unable to read metadata header: invalid header");
    expectOldInstallation();
    EXPECT_TRUE(exists(packagePath()));
}

TEST_F(PackageTest, FailingServiceStopRollsBack) {
    const std::string package = ZipWriter()
                                    .addFile("base/TarvelonAgent", "new agent")
                                    .addFile("base/lib/new.txt", "new library")
                                    .addFile("base/fresh", "no earlier copy")
                                    .addFile("u.udt", details({{0x32, "svc"}, {0x32, "svc"}}))
                                    .finish();
    auto err = offer(package).Apply(true, options_);

    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(),
              "unable to perform update: unable to apply agent version 1.2.3: not implemented\n"
              "not implemented");
    expectOldInstallation();
    EXPECT_EQ(readFile(install_ + "/fresh"), "no earlier copy");
    EXPECT_FALSE(exists(backupPath()));
    EXPECT_TRUE(exists(packagePath()));
    // Three tries one second apart, for the stop and again for the restart; the repeat once.
    EXPECT_EQ(sleeper_.pauses(), std::vector<context::Clock::duration>(4, std::chrono::seconds(1)));
    const auto lines = infoLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopping svc service"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "starting svc service"), 1);
}

TEST_F(PackageTest, FailingServiceStartStopsRollsBackAndRestarts) {
    RecordingServices services;
    services.answer = [](const std::string& call) -> gostd::Result<void> {
        if (call == "start new") return gostd::Unexpected(gostd::Error("start refused"));
        return {};
    };
    options_.services = &services;
    const std::string package = ZipWriter()
                                    .addFile("base/TarvelonAgent", "new agent")
                                    .addFile("u.udt", details({{0x32, "old"}, {0x33, "new"}}))
                                    .finish();
    auto err = offer(package).Apply(true, options_);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "unable to perform update: unable to apply agent version 1.2.3: start refused");
    EXPECT_EQ(services.calls,
              (std::vector<std::string>{"stop old", "start new", "start new", "start new", "stop new", "start old"}));
    expectOldInstallation();
}

TEST_F(PackageTest, FailedRollbackKeepsTheBackup) {
    // Folders of their own, so that the install folder can vanish while the backup stays.
    Metadata metadata;
    metadata.InstallDirectory = root_.makeDirectory("/elsewhere/install");
    metadata.UpdateDirectory = root_.makeDirectory("/elsewhere/update.tmp");
    metadata.BackupDirectory = root_("/elsewhere/update.bak");
    root_.writeFile("/elsewhere/install/TarvelonAgent", "old agent");
    root_.writeFile("/elsewhere/update.tmp/TarvelonAgent", "new agent");
    metadata.UpdateFiles = {"TarvelonAgent"};
    metadata.StopServices = {"svc"};
    RecordingServices services;
    services.answer = [&](const std::string& call) -> gostd::Result<void> {
        if (call != "stop svc") return {};
        std::filesystem::remove_all(metadata.InstallDirectory);
        return gostd::Unexpected(gostd::Error("stop refused"));
    };
    options_.services = &services;

    auto err = metadata.Apply(options_);

    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(),
                ::testing::StartsWith("stop refused\nunable to rename " + metadata.BackupDirectory +
                                      "/TarvelonAgent to " + metadata.InstallDirectory + "/TarvelonAgent"));
    EXPECT_EQ(readFile(metadata.BackupDirectory + "/TarvelonAgent"), "old agent");
    EXPECT_THAT(log_.entries(), ::testing::Contains(HasSubstr("keeping backup " + metadata.BackupDirectory)));
    EXPECT_FALSE(exists(metadata.UpdateDirectory));
}

TEST_F(PackageTest, FailingCommandLeavesTheNewFiles) {
    RecordingServices services;
    options_.services = &services;
    const std::string package = ZipWriter()
                                    .addFile("base/TarvelonAgent", "new agent")
                                    .addFile("u.udt", details({{0x58, "exit 3"}, {0x59, "gone"}}))
                                    .finish();
    auto err = offer(package).Apply(true, options_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->text(), HasSubstr("unable to apply agent version 1.2.3: unable to execute"));
    EXPECT_THAT(err->text(), HasSubstr("exit status 3"));
    EXPECT_EQ(readFile(install_ + "/TarvelonAgent"), "new agent");
    EXPECT_FALSE(exists(backupPath()));
    EXPECT_TRUE(services.calls.empty());
}

TEST(MetadataLoad, Records) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: success
        std::vector<std::string> stop;
        std::vector<std::string> commands;
    };
    const std::string huge = std::string("IUUDFV2") + '\x58' + std::string("\xFF\xFF\xFF\xFF", 4) + "abc";
    const std::vector<Case> cases{
        {"all kinds, repeats appended",
         details({{0x32, "a"}, {0x58, "x y"}, {0x32, std::string("b\0", 2)}}),
         "",
         {"a", std::string("b\0", 2)},
         {"x y"}},
        {"data ends after a record", details({{0x32, "a"}}, false), "", {"a"}, {}},
        {"unknown tag skipped", details({{0x41, "skip me"}, {0x58, "run"}}), "", {}, {"run"}},
        {"nothing after the end tag is read", details({{0x32, "a"}}) + "garbage", "", {"a"}, {}},
        {"old header", "IUUDFV1" + details({}).substr(7), "unable to read metadata header: invalid header", {}, {}},
        {"empty", "", "unable to read metadata header: EOF", {}, {}},
        {"short header", "IUU", "unable to read metadata header: invalid header", {}, {}},
        {"short length",
         std::string("IUUDFV2") + '\x32' + "\x01",
         "unable to read metadata length: unexpected EOF",
         {},
         {}},
        {"short value",
         details({{0x32, "abcdef"}}, false).substr(0, 15),
         "unable to read metadata value: unexpected EOF",
         {},
         {}},
        {"huge length", huge, "unable to read metadata value: unexpected EOF", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::fakes::LogCapture log;
        Metadata metadata;
        TrickleReader in(c.bytes);
        auto err = metadata.Load(in);
        if (c.error.empty()) {
            ASSERT_FALSE(err) << err->text();
            EXPECT_EQ(metadata.StopServices, c.stop);
            EXPECT_EQ(metadata.ExecuteCommands, c.commands);
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text(), c.error);
        }
        if (c.name == "unknown tag skipped") {
            EXPECT_THAT(log.entries(), ::testing::Contains("debug unknown metadata tag: 0x41"));
        }
    }
}

TEST(MetadataApply, NeedsItsFolders) {
    Metadata metadata;
    EXPECT_EQ(metadata.Apply()->text(), "unable to validate metadata: missing install directory");
    metadata.InstallDirectory = "/x";
    EXPECT_EQ(metadata.Apply()->text(), "unable to validate metadata: missing update directory");
    metadata.UpdateDirectory = "/x/u.tmp";
    EXPECT_EQ(metadata.Apply()->text(), "unable to validate metadata: missing backup directory");
}

TEST(ExecutableDirectory, IsTheFolderOfTheRunningProgram) {
    EXPECT_EQ(executableDirectory(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
}

}  // namespace
}  // namespace tarvelon::vlib::update
