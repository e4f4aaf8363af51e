#include "agent/diagnose/diagnose.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/foundation/file_system.h"
#include "platform/gostd/format.h"
#include "testing/cert_chain.h"
#include "testing/dns_stub.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"
#include "testing/test_portal.h"
#include "vlib/command/fake_runner.h"
#include "vlib/log/test_writers.h"
#include "vlib/settings/settings.h"

extern char** environ;

namespace tarvelon::agent::diagnose {
namespace {

namespace fnd = platform::foundation;
using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using Route = testing::TestPortal::Route;

constexpr const char* kObject = "/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt";
// The signature one probe carries in its query: it must never be printed.
constexpr const char* kSignature = "c2lnbmF0dXJlLW5ldmVyLXNob3du";

const std::string kBanner =
    "-----------------------------------------------\n"
    "|         Testing Tarvelon connectivity       |\n"
    "-----------------------------------------------\n";
const std::string kDNSHeading = "\n--- Testing DNS Resolution ---\n";
const std::string kCertificateHeading = "\n--- Testing Certificate Validation ---\n";
const std::string kProbesHeading = "\n--- Verifying Tarvelon services can be reached ---\n";
const std::string kConnected = " [ Connection to 127.0.0.1 successful. ]\n";
const std::string kRetry = "HTTP GET failed, will retry in 3s\n";
const std::string kNotFound = " [ URL Request Failed: 127.0.0.1 Status: 404 ]\n";
const std::string kInterfaces =
    "\n--- Validating host network interfaces ---\n"
    "lo  mtu:65536  flags:[up loopback]\n"
    "    127.0.0.1/8\n"
    "    ::1/128\n"
    "en0  mtu:1500  flags:[up broadcast multicast]\n"
    "    192.168.1.20/24\n"
    "    fe80::1/64\n"
    "    ether 3c:22:fb:01:02:0a\n"
    "utun0  mtu:1380  flags:[]\n";
const std::string kTraceOutput = "traceroute to cdn.tarvelon.test (127.0.0.1), 64 hops max\n 1  127.0.0.1  0.05 ms";
const std::string kTrace =
    "\n--- Tracing route (Please wait, this can take a few minutes) ---\n\n" + kTraceOutput + "\n";
const std::string kTail =
    " [ ERROR: Failed to complete network connectivity tests. ]\n"
    "\n** For help, please send the log to the Tarvelon Team at support@tarvelon.test **\n";

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string text;
    for (auto b : bytes) text += platform::gostd::Sprintf("%02x", b);
    return text;
}

std::string repeat(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

vlib::vlib::Interface interface(int index, std::string name, std::vector<std::uint8_t> hardware,
                                std::vector<std::string> addresses, int mtu, std::vector<std::string> flags) {
    vlib::vlib::Interface made;
    made.Index = index;
    made.Name = std::move(name);
    made.HardwareAddr = std::move(hardware);
    for (const auto& address : addresses) made.Addrs.push_back(vlib::vlib::InterfaceAddress::parse(address));
    made.MTU = mtu;
    made.Flags = std::move(flags);
    return made;
}

platform::gostd::Result<std::vector<vlib::vlib::Interface>> interfaceTable() {
    return std::vector<vlib::vlib::Interface>{
        interface(1, "lo", {}, {"127.0.0.1/8", "::1/128"}, 65536, {"up", "loopback"}),
        interface(2, "en0", {0x3c, 0x22, 0xfb, 0x01, 0x02, 0x0a}, {"192.168.1.20/24", "fe80::1/64"}, 1500,
                  {"up", "broadcast", "multicast"}),
        interface(3, "utun0", {}, {}, 1380, {}),
    };
}

// A portal on HTTPS with the pinned chain serves the certificate test, the fingerprints and the
// probes; a DNS stub knows the portal's domain; traceroute and the interfaces are fakes.
class DiagnoseRun : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = vlib::settings::Get();
        portal.setDefault(Route::other, {200, "ok"});
        portal.putArchive("fingerprints.json", R"([{"domain": "tarvelon.test", "fp": "00ff"}])");
        runner.setHandler(
            [](const vlib::command::Command&) -> platform::gostd::Result<std::string> { return kTraceOutput; });

        settings = previous_;
        settings.publicResolverAddress = "127.0.0.1";
        settings.publicResolverDNSPort = dns.port();
        settings.portalDomain = "portal.tarvelon.test";
        settings.pinnedFingerprint = hex(pinnedChain.leaf().publicKeyDigest());
        settings.trustedCertificates = root.writeFile("/trusted.pem", pinnedChain.rootPem() + otherChain.rootPem());
        settings.diagnoseCertificateTestURL = portal.url("/");
        settings.diagnoseFingerprintsURL = portal.url("/archives/fingerprints.json");
        settings.diagnoseProbeURLs.assign(20, portal.url(kObject));
        settings.diagnoseProbeURLs[3] = portal.url(kObject) + "?sp=r&sr=b&sig=" + kSignature;
        settings.diagnoseTraceRouteHost = "cdn.tarvelon.test";
        settings.supportEmailAddress = "support@tarvelon.test";
        vlib::settings::Configure(settings);
    }
    void TearDown() override { vlib::settings::Configure(previous_); }

    void reconfigure() { vlib::settings::Configure(settings); }

    Options options(vlib::log::Writer& terminal, bool color = false) {
        Options made;
        made.terminal = &terminal;
        made.color = color;
        made.sleeper = &sleeper;
        made.interfaces = interfaceTable;
        made.runner = &runner;
        made.warn = [this](const std::string& category, const std::string& component, const platform::gostd::Error&) {
            warnings.push_back(category + "/" + component);
        };
        return made;
    }

    platform::gostd::Result<void> run(vlib::log::fakes::MemoryWriter& terminal,
                                      const vlib::context::Context& context = vlib::context::Background(),
                                      bool color = false) {
        return RunDiagnoseConsole(context, logPath, options(terminal, color));
    }

    std::string logText() const { return fnd::readFile(logPath); }
    std::size_t requests(Route route) const { return portal.journal(route).size(); }

    testing::TempRoot root;
    testing::CertChain pinnedChain{"Tarvelon Pinned"};
    testing::CertChain otherChain{"Resigning Proxy"};
    testing::DnsStub dns{{{"portal.tarvelon.test", "127.0.0.1"}}};
    testing::TestPortal portal{pinnedChain};
    vlib::settings::Settings settings;
    vlib::context::FakeSleeper sleeper;
    vlib::command::FakeRunner runner;
    std::vector<std::string> warnings;
    std::string logPath = root("/tarvelon_diagnose_result.log");

private:
    vlib::settings::Settings previous_;
};

TEST_F(DiagnoseRun, ACleanPassPrintsEveryStepAndAppendsThePlainReport) {
    const std::string expected = kBanner + kDNSHeading + " [ DNS resolution successful. ]\n" + kCertificateHeading +
                                 " [ Downloaded fingerprints ]\n" + kConnected +
                                 " [ Certificate Validation successful. ]\n" + kProbesHeading + repeat(kConnected, 20) +
                                 " [ Successfully connected to Tarvelon services. ]\n" + kInterfaces + kTrace +
                                 " [ Network connectivity tests complete. ]\n";
    vlib::log::fakes::MemoryWriter plain;
    ASSERT_TRUE(run(plain));
    EXPECT_EQ(plain.text(), expected);
    EXPECT_EQ(logText(), expected);
    EXPECT_EQ(requests(Route::other), 21u);
    EXPECT_EQ(requests(Route::archive), 1u);
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].command.program, "traceroute");
    EXPECT_EQ(runner.calls()[0].command.args, std::vector<std::string>{"cdn.tarvelon.test"});
    EXPECT_TRUE(sleeper.pauses().empty());
    struct stat st;
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0666u & ~[] {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            return mask;
        }());

    // In colour on the terminal, plain in the file, appended to the first report.
    vlib::log::fakes::MemoryWriter coloured;
    ASSERT_TRUE(run(coloured, vlib::context::Background(), true));
    EXPECT_THAT(coloured.text(),
                ::testing::StartsWith("\x1b[36m-----------------------------------------------\x1b[0m\n"));
    EXPECT_THAT(coloured.text(), HasSubstr("\x1b[32m [ DNS resolution successful. ]\x1b[0m\n"));
    EXPECT_THAT(coloured.text(), HasSubstr("\x1b[37m    ether 3c:22:fb:01:02:0a\x1b[0m\n"));
    EXPECT_EQ(logText(), expected + expected);
    EXPECT_THAT(logText(), Not(HasSubstr("\x1b")));
    EXPECT_THAT(coloured.text() + logText(), Not(HasSubstr(kSignature)));
}

TEST_F(DiagnoseRun, WithoutNameResolutionOnlyTheDNSStepRuns) {
    testing::DnsStub empty(std::map<std::string, std::string>{});
    settings.publicResolverDNSPort = empty.port();
    reconfigure();
    vlib::log::fakes::MemoryWriter terminal;
    const auto result = run(terminal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "diagnose failed");
    const std::string expected = kBanner + kDNSHeading + " [ ERROR: DNS resolution failed. ]\n" + kTail;
    EXPECT_EQ(terminal.text(), expected);
    EXPECT_EQ(logText(), expected);
    EXPECT_TRUE(portal.journal().empty());
    EXPECT_TRUE(runner.calls().empty());
}

TEST_F(DiagnoseRun, AResigningProxyFailsTheCertificateStepAndNoProbeIsTried) {
    // Trusted by the system, but not the pinned key.
    testing::TestHttpServer proxy(testing::TestHttpServer::Tls{&otherChain});
    proxy.handle().Get(
        "/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    proxy.start();
    settings.diagnoseCertificateTestURL = proxy.url("/");
    reconfigure();

    vlib::log::fakes::MemoryWriter terminal;
    ASSERT_FALSE(run(terminal));
    const std::string text = terminal.text();
    EXPECT_THAT(text, HasSubstr(kCertificateHeading + " [ Downloaded fingerprints ]\nCertificate validation failed for "
                                                      "127.0.0.1: "));
    EXPECT_EQ(count(text, "Certificate validation failed for 127.0.0.1: "), 3);
    EXPECT_EQ(count(text, "cert does not match pinned fingerprint"), 3);
    EXPECT_EQ(count(text, kRetry), 2);
    EXPECT_THAT(text, EndsWith("\n [ ERROR: Certificate validation failed. ]\n" + kTail));
    EXPECT_THAT(text, Not(HasSubstr(kProbesHeading)));
    EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{3s, 3s}));
    EXPECT_EQ(requests(Route::other), 0u);
    EXPECT_EQ(logText(), text);
}

TEST_F(DiagnoseRun, OneFailingProbeIsRetriedCountedAndTheLaterStepsStillRun) {
    settings.diagnoseProbeURLs[6] = portal.url("/storage/missing.txt");
    reconfigure();
    vlib::log::fakes::MemoryWriter terminal;
    ASSERT_FALSE(run(terminal));
    const std::string expected = kBanner + kDNSHeading + " [ DNS resolution successful. ]\n" + kCertificateHeading +
                                 " [ Downloaded fingerprints ]\n" + kConnected +
                                 " [ Certificate Validation successful. ]\n" + kProbesHeading + repeat(kConnected, 6) +
                                 kNotFound + kRetry + kNotFound + kRetry + kNotFound + repeat(kConnected, 13) +
                                 " [ ERROR: Failed to access 1 URLs. ]\n" + kInterfaces + kTrace + kTail;
    EXPECT_EQ(terminal.text(), expected);
    EXPECT_EQ(requests(Route::storage), 3u);
    EXPECT_EQ(sleeper.pauses(), (std::vector<vlib::context::Clock::duration>{3s, 3s}));
}

TEST_F(DiagnoseRun, AnInterruptEndsTheProbesAndPrintsTheTail) {
    settings.diagnoseProbeURLs[0] = portal.url("/storage/missing.txt");
    reconfigure();
    auto [context, cancel] = vlib::context::WithCancel(vlib::context::Background());
    sleeper.setOnSleep([cancel = cancel](auto) { cancel(); });
    vlib::log::fakes::MemoryWriter terminal;
    ASSERT_FALSE(run(terminal, context));
    EXPECT_THAT(terminal.text(), EndsWith(kProbesHeading + kNotFound + kRetry +
                                          " [ ERROR: Connectivity checks canceled: context canceled ]\n" + kTail));
    EXPECT_EQ(requests(Route::storage), 1u);
    EXPECT_EQ(requests(Route::other), 1u);
    EXPECT_TRUE(runner.calls().empty());
}

TEST_F(DiagnoseRun, FailuresOfTheInterfaceListAndOfTracerouteEndTheRun) {
    vlib::log::fakes::MemoryWriter listing;
    auto failingList = options(listing);
    failingList.interfaces = [] {
        return platform::gostd::Result<std::vector<vlib::vlib::Interface>>(
            platform::gostd::Unexpected(platform::gostd::Error("route ip+net: too many open files")));
    };
    ASSERT_FALSE(RunDiagnoseConsole(vlib::context::Background(), logPath, failingList));
    EXPECT_THAT(listing.text(), EndsWith("\n--- Validating host network interfaces ---\n"
                                         " [ Error getting network configuration: getting interfaces: route ip+net: "
                                         "too many open files ]\n" +
                                         kTail));
    EXPECT_TRUE(runner.calls().empty());

    runner.script(platform::gostd::Unexpected(
        platform::gostd::Error("exec: \"traceroute\": executable file not found in $PATH")));
    vlib::log::fakes::MemoryWriter tracing;
    ASSERT_FALSE(run(tracing));
    EXPECT_THAT(tracing.text(),
                EndsWith(kInterfaces +
                         "\n--- Tracing route (Please wait, this can take a few minutes) ---\n"
                         " [ Error running traceroute: failed to execute command; output:\n\nexec: \"traceroute\": "
                         "executable file not found in $PATH ]\n" +
                         kTail));
    EXPECT_EQ(warnings, std::vector<std::string>{"traceroute failed/support"});
}

TEST_F(DiagnoseRun, BadURLsAndFingerprintDocumentsGiveTheirTexts) {
    portal.putArchive("broken.json", R"([{"domain": "tarvelon.test", "fp": )");
    struct Case {
        std::string name;
        std::string certificateURL;
        std::string fingerprintsURL;
        std::string printed;  // the whole output, or a part of it when `partial`
        bool partial = false;
    };
    const std::vector<Case> cases{
        {"unparsable URL", "https://127.0.0.1:x/?sp=r&sig=c2VjcmV0", settings.diagnoseFingerprintsURL,
         "Error parsing URL \"https://127.0.0.1:x/\": parse \"https://127.0.0.1:x/\n"},
        {"control character", "https://127.0.0.1/\x7f", settings.diagnoseFingerprintsURL,
         "Error parsing URL \"https://127.0.0.1/\\x7f\": parse \"https://127.0.0.1/\\x7f\": net/url: invalid control "
         "character in URL\n"},
        {"no fingerprints document", portal.url("/"), portal.url("/archives/none.json"),
         "Error loading fingerprints: unexpected status code 404 from " + portal.url("/archives/none.json") + "\n"},
        {"unreachable fingerprints", portal.url("/"), "http://127.0.0.1:1/fingerprints.json",
         "Error loading fingerprints: failed to download certificate fingerprints\n"},
        {"malformed fingerprints", portal.url("/"), portal.url("/archives/broken.json"),
         "Error unmarshalling fingerprints: unexpected end of JSON input\n"
         "Error loading fingerprints: unexpected end of JSON input\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.diagnoseFingerprintsURL = c.fingerprintsURL;
        reconfigure();
        vlib::log::fakes::MemoryWriter terminal;
        Console console({&terminal}, false);
        Diagnosis diagnosis(console, options(terminal));
        EXPECT_FALSE(diagnosis.URLConnectConsole(vlib::context::Background(), c.certificateURL, true));
        EXPECT_EQ(terminal.text(), c.printed);
    }
    EXPECT_EQ(requests(Route::other), 0u);
}

TEST_F(DiagnoseRun, AnOutputPathInAMissingFolderFailsBeforeAnyReportLine) {
    vlib::log::fakes::MemoryWriter terminal;
    logPath = root("/missing/report.log");
    const auto result = run(terminal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "failed to open log file: unable to open " + logPath + ": no such file or directory");
    EXPECT_EQ(terminal.text(), "");
    EXPECT_TRUE(portal.journal().empty());
}

TEST_F(DiagnoseRun, TheCommandStopsAtAnInterruptWithTheTail) {
    // The first probe hangs until the interrupt.
    settings.diagnoseProbeURLs[0] = portal.url("/storage/hanging.txt");
    portal.enqueue(Route::storage, {200, "", {}, 120s});
    const nlohmann::json file{{"publicResolverAddress", settings.publicResolverAddress},
                              {"publicResolverDNSPort", settings.publicResolverDNSPort},
                              {"portalDomain", settings.portalDomain},
                              {"pinnedFingerprint", settings.pinnedFingerprint},
                              {"trustedCertificates", settings.trustedCertificates},
                              {"errorReportingNotifyEndpoint", "http://127.0.0.1:9/"},
                              {"errorReportingSessionsEndpoint", "http://127.0.0.1:9/"},
                              {"diagnoseCertificateTestURL", settings.diagnoseCertificateTestURL},
                              {"diagnoseFingerprintsURL", settings.diagnoseFingerprintsURL},
                              {"diagnoseProbeURLs", settings.diagnoseProbeURLs},
                              {"diagnoseTraceRouteHost", settings.diagnoseTraceRouteHost},
                              {"supportEmailAddress", settings.supportEmailAddress}};
    const std::string settingsFile =
        root.writeFile("/Library/Application Support/Tarvelon/TarvelonAgent/Settings.json", file.dump());
    ASSERT_EQ(::chmod(settingsFile.c_str(), 0600), 0);

    const std::string out = root("/stdout.txt");
    const std::string err = root("/stderr.txt");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> arguments{TARVELON_AGENT, "diagnose", "-o", logPath};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TARVELON_AGENT, &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (requests(Route::storage) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(requests(Route::storage), 1u);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string printed = fnd::readFile(out);
    EXPECT_THAT(printed, EndsWith(kProbesHeading + "Failed to access URL: 127.0.0.1 Status: N/A\n" + kRetry +
                                  " [ ERROR: Connectivity checks canceled: context canceled ]\n" + kTail));
    EXPECT_EQ(logText(), printed);
    EXPECT_THAT(fnd::readFile(err), HasSubstr("diagnose failed\n"));
}

TEST(DiagnoseColor, OnlyOnATerminalWithoutNoColorOrADumbTerminal) {
    struct Case {
        bool terminal;
        const char* noColor;
        const char* term;
        bool color;
    };
    for (const auto& c : std::vector<Case>{{true, nullptr, "xterm-256color", true},
                                           {true, "", nullptr, true},
                                           {true, "1", "xterm", false},
                                           {true, nullptr, "dumb", false},
                                           {false, nullptr, "xterm", false}}) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") +
                     ", NO_COLOR=" + (c.noColor ? c.noColor : "(unset)") + ", TERM=" + (c.term ? c.term : "(unset)"));
        EXPECT_EQ(colorEnabled(c.terminal, c.noColor, c.term), c.color);
    }
}

// Takes at most `limit` bytes of each write.
class ShortWriter final : public vlib::log::Writer {
public:
    explicit ShortWriter(std::size_t limit) : limit_(limit) {}
    platform::gostd::Result<std::size_t> Write(std::string_view bytes) override {
        taken += bytes.substr(0, limit_);
        return std::min(limit_, bytes.size());
    }
    std::string taken;

private:
    std::size_t limit_;
};

TEST(DiagnoseColorStripWriter, StripsColourSequencesAndCountsTheChunkAsReceived) {
    ShortWriter roomy(1 << 20);
    auto writer = ColorStripWriter::New(roomy);
    ASSERT_TRUE(writer);
    const std::string chunk = "\x1b[31mred\x1b[0m \x1b[1;37mbold\x1b[m \x1b[2Jclear";
    auto written = writer->Write(chunk);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, chunk.size());
    EXPECT_EQ(roomy.taken, "red bold \x1b[2Jclear");

    ShortWriter tight(2);
    auto shortWriter = ColorStripWriter::New(tight);
    ASSERT_TRUE(shortWriter);
    auto cut = shortWriter->Write("\x1b[36mabc\x1b[0m");
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(ErrShortWrite()));

    vlib::log::fakes::FailingWriter failing;
    auto failingWriter = ColorStripWriter::New(failing);
    ASSERT_TRUE(failingWriter);
    auto failed = failingWriter->Write("\x1b[36mabc\x1b[0m");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "disk on fire");
}

TEST(DiagnoseExecCommandOutput, CollectsBothStreamsAndNamesTimeoutsAndFailures) {
    struct Case {
        std::string name;
        std::vector<std::string> command;
        std::chrono::milliseconds limit;
        std::string output;  // success
        std::string error;   // failure
    };
    const std::vector<Case> cases{
        {"success", {"/bin/sh", "-c", "echo out; echo err >&2"}, 60'000ms, "out\nerr\n", ""},
        {"failure",
         {"/bin/sh", "-c", "echo partial; exit 3"},
         60'000ms,
         "",
         "failed to execute command; output:\npartial\n\nexit status 3"},
        {"timeout",
         {"/bin/sh", "-c", "echo started; exec sleep 60"},
         3000ms,
         "",
         "command execution timed out; output:\nstarted\n\nsignal: killed"},
        {"missing",
         {"tarvelon-no-such-traceroute", "cdn.tarvelon.test"},
         60'000ms,
         "",
         "failed to execute command; output:\n\nexec: \"tarvelon-no-such-traceroute\": executable file not found in "
         "$PATH"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vlib::command::Command command;
        command.program = c.command[0];
        command.args.assign(c.command.begin() + 1, c.command.end());
        auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), c.limit);
        auto output = ExecCommandOutput(context, vlib::command::systemRunner(), command);
        cancel();
        if (c.error.empty()) {
            ASSERT_TRUE(output) << output.error().text();
            EXPECT_EQ(*output, c.output);
        } else {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace tarvelon::agent::diagnose
