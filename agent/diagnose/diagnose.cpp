#include "agent/diagnose/diagnose.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "agent/host/firewall.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "platform/gostd/quote.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/file/file.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/request.h"

extern char** environ;

namespace tarvelon::agent::diagnose {
namespace {

using gostd::Error;
using gostd::Result;
using gostd::Sprintf;
using gostd::Unexpected;
using vlib::context::Context;
using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 60s;
constexpr auto kRetryPause = 3s;
constexpr int kTries = 3;
constexpr auto kToolTimeout = 500s;
// The test objects are tiny and their bodies are not looked at; a larger body is read no further.
constexpr vlib::vlib::BodyLimits kProbeBodyLimits{1 << 20, 1 << 20};
constexpr std::uint64_t kFingerprintsLimit = 1 << 20;
constexpr const char* kColorExpression = R"(\x1b\[[0-9;]*m)";
constexpr const char* kColorReset = "\x1b[0m";

// The text up to its first "?": what of a URL (or of a text quoting one) may be shown.
std::string diagnoseCutQuery(std::string_view text) { return std::string(text.substr(0, text.find('?'))); }

// Replaces every appearance of the URL's query in `text` (a failure quoting the URL).
std::string diagnoseScrubQuery(std::string text, const std::string& url) {
    const auto mark = url.find('?');
    if (mark == std::string::npos) return text;
    const std::string query = url.substr(mark);
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) text.erase(at, query.size());
    return text;
}

bool diagnoseHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The checks that a URL parser makes before any request is formed, with the parser's texts; the
// result is the host without its port.
Result<std::string> diagnoseParseURL(const std::string& text) {
    auto failed = [&](const std::string& why) { return Unexpected(Error("parse " + gostd::Quote(text) + ": " + why)); };
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return failed("net/url: invalid control character in URL");
    }
    // The query is taken as it is; the rest must hold valid escapes only.
    std::string rest = text.substr(0, text.find('#'));
    if (!rest.empty() && rest[0] == ':') return failed("missing protocol scheme");
    rest = rest.substr(0, rest.find('?'));
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' &&
            (i + 2 >= rest.size() || !diagnoseHexDigit(rest[i + 1]) || !diagnoseHexDigit(rest[i + 2]))) {
            return failed("invalid URL escape " +
                          gostd::Quote(rest.substr(i, std::min<std::size_t>(3, rest.size() - i))));
        }
    }
    std::size_t schemeEnd = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
        if (c == ':') schemeEnd = i + 1;
        break;
    }
    rest = rest.substr(schemeEnd);
    if (schemeEnd == 0 && !rest.empty() && rest[0] != '/' &&
        rest.substr(0, rest.find('/')).find(':') != std::string::npos) {
        return failed("first path segment in URL cannot contain colon");
    }
    if (rest.rfind("//", 0) != 0) return std::string();
    std::string host =
        rest.substr(2, rest.find('/', 2) == std::string::npos ? std::string::npos : rest.find('/', 2) - 2);
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    std::string port;
    if (!host.empty() && host[0] == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return failed("missing ']' in host");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port[0] != ':') return failed("invalid port " + gostd::Quote(port) + " after host");
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return failed("invalid port " + gostd::Quote(port) + " after host");
    }
    return host;
}

// The report file's writer: every byte or the failure ("write <path>: <cause>").
class diagnoseFileWriter final : public vlib::log::Writer {
public:
    diagnoseFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    Result<std::size_t> Write(std::string_view bytes) override {
        if (!vlib::file::writeAll(fd_, bytes)) return Unexpected(gostd::pathError("write", path_, errno));
        return bytes.size();
    }

private:
    int fd_;
    std::string path_;
};

std::vector<std::string> diagnoseEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) variables.emplace_back(*entry);
    return variables;
}

const char* diagnoseColorCode(Color color) {
    switch (color) {
        case Color::cyan:
            return "\x1b[36m";
        case Color::green:
            return "\x1b[32m";
        case Color::red:
            return "\x1b[31m";
        case Color::white:
            return "\x1b[37m";
    }
    return "";
}

}  // namespace

const Error& ErrShortWrite() {
    static const Error error("short write");
    return error;
}

Result<ColorStripWriter> ColorStripWriter::New(vlib::log::Writer& w) {
    auto compiled = std::make_shared<const re2::RE2>(kColorExpression);
    if (!compiled->ok()) return Unexpected(Error(compiled->error()));
    return ColorStripWriter(std::move(compiled), w);
}

Result<std::size_t> ColorStripWriter::Write(std::string_view bytes) {
    std::string stripped(bytes);
    re2::RE2::GlobalReplace(&stripped, *colorCodes, "");
    auto written = w->Write(stripped);
    if (!written) return Unexpected(written.error());
    if (*written < stripped.size()) return Unexpected(ErrShortWrite());
    return bytes.size();
}

void Console::print(Color color, const std::string& text) {
    std::string line = color_ ? diagnoseColorCode(color) + text + kColorReset : text;
    if (text.empty() || text.back() != '\n') line += '\n';
    for (auto* output : outputs_) {
        if (!output->Write(line)) break;
    }
}

bool colorEnabled(bool terminal, const char* noColor, const char* term) {
    if (noColor != nullptr && *noColor != '\0') return false;
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return terminal;
}

bool colorEnabled() { return colorEnabled(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM")); }

Diagnosis::Diagnosis(Console& console, Options options) : console_(console), options_(std::move(options)) {}

void Diagnosis::failureTail() {
    console_.print(Color::red, " [ ERROR: Failed to complete network connectivity tests. ]");
    console_.print(Color::white, "\n** For help, please send the log to the Tarvelon Team at " +
                                     vlib::settings::Get().supportEmailAddress + " **\n");
}

Result<void> Diagnosis::DiagnoseConsole(const Context& context) {
    const vlib::settings::Settings& settings = vlib::settings::Get();
    const auto failed = [this] {
        failureTail();
        return Unexpected(Error("diagnose failed"));
    };
    console_.print(Color::cyan, "-----------------------------------------------");
    console_.print(Color::cyan, "|         Testing Tarvelon connectivity       |");
    console_.print(Color::cyan, "-----------------------------------------------");

    console_.print(Color::cyan, "\n--- Testing DNS Resolution ---");
    if (!CheckPublicDNS(context).first) {
        console_.print(Color::red, " [ ERROR: DNS resolution failed. ]");
        return failed();
    }
    console_.print(Color::green, " [ DNS resolution successful. ]");

    console_.print(Color::cyan, "\n--- Testing Certificate Validation ---");
    if (!URLConnectConsole(context, settings.diagnoseCertificateTestURL, true)) {
        console_.print(Color::red, " [ ERROR: Certificate validation failed. ]");
        return failed();
    }
    console_.print(Color::green, " [ Certificate Validation successful. ]");

    console_.print(Color::cyan, "\n--- Verifying Tarvelon services can be reached ---\n");
    int failures = 0;
    for (const auto& url : settings.diagnoseProbeURLs) {
        if (auto ended = context.Err()) {
            console_.print(Color::red, Sprintf(" [ ERROR: Connectivity checks canceled: %v ]", *ended));
            return failed();
        }
        if (!URLConnectConsole(context, url, false)) ++failures;
    }
    if (failures > 0) {
        console_.print(Color::red, Sprintf(" [ ERROR: Failed to access %d URLs. ]", failures));
    } else {
        console_.print(Color::green, " [ Successfully connected to Tarvelon services. ]");
    }

    if (auto listed = NetworkConfigurationConsole(context); !listed) {
        console_.print(Color::red, Sprintf(" [ Error getting network configuration: %s ]", listed.error()));
        return failed();
    }
    if (auto traced = TraceRouteConsole(context, settings.diagnoseTraceRouteHost); !traced) {
        console_.print(Color::red, Sprintf(" [ Error running traceroute: %s ]", traced.error()));
        return failed();
    }
    if (failures > 0) return failed();
    console_.print(Color::green, " [ Network connectivity tests complete. ]");
    return {};
}

Result<void> Diagnosis::URLConnectConsole(const Context& context, const std::string& url, bool pinned) {
    auto parsed = diagnoseParseURL(url);
    if (!parsed) {
        console_.print(Color::red, Sprintf("Error parsing URL %q: %v\n", diagnoseCutQuery(url),
                                           diagnoseCutQuery(parsed.error().text())));
        return Unexpected(parsed.error());
    }
    const std::string& host = *parsed;

    if (pinned) {
        auto [downloadContext, cancel] = vlib::context::WithTimeout(context, kRequestTimeout);
        auto fingerprints = downloadFingerprintsConsole(downloadContext);
        cancel();
        if (!fingerprints) {
            console_.print(Color::red, Sprintf("Error loading fingerprints: %v\n", fingerprints.error()));
            return Unexpected(fingerprints.error());
        }
        console_.print(Color::green, " [ Downloaded fingerprints ]");
    }

    const vlib::http::Client client = vlib::certpinning::NewHTTPClient(pinned, false);
    vlib::context::Sleeper& sleeper = options_.sleeper ? *options_.sleeper : vlib::context::systemSleeper();
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        if (attempt > 1) {
            console_.print(Color::red,
                           Sprintf("HTTP GET failed, will retry in %s", gostd::formatDuration(kRetryPause)));
            if (auto ended = sleeper.Sleep(context, kRetryPause)) return Unexpected(*ended);
        }
        auto [tryContext, cancel] = vlib::context::WithTimeout(context, kRequestTimeout);
        const vlib::http::Request request{.Method = "GET", .URL = url, .Context = &tryContext};
        const auto reply = vlib::vlib::DoRequestWithClient(request, client, kProbeBodyLimits);
        cancel();
        if (reply.Err) {
            if (reply.Err->is(vlib::certpinning::ErrCertNotPinned())) {
                console_.print(Color::red, Sprintf("Certificate validation failed for %s: %s\n", host,
                                                   diagnoseScrubQuery(reply.Err->text(), url)));
            } else if (reply.StatusCode == 0) {
                console_.print(Color::red, Sprintf("Failed to access URL: %s Status: N/A\n", host));
            } else {
                console_.print(Color::red, Sprintf("Failed to access URL: %s Status: %d\n", host, reply.StatusCode));
            }
            continue;
        }
        if (reply.StatusCode == 200) {
            console_.print(Color::green, Sprintf(" [ Connection to %s successful. ]", host));
            return {};
        }
        console_.print(Color::red, Sprintf(" [ URL Request Failed: %s Status: %d ]", host, reply.StatusCode));
        vlib::log::Debugf("unexpected status code %d (%s) from %s", reply.StatusCode,
                          gostd::StatusText(reply.StatusCode), host);
    }
    return Unexpected(gostd::Errorf("request failed to %s, tried %d times", host, kTries));
}

Result<std::vector<Fingerprint>> Diagnosis::downloadFingerprintsConsole(const Context& context) {
    const std::string& url = vlib::settings::Get().diagnoseFingerprintsURL;
    const vlib::http::Client client = vlib::certpinning::NewHTTPClient(false, false);
    std::string body;
    const vlib::http::Request request{.Method = "GET", .URL = url, .Context = &context};
    auto response = client.Do(request, vlib::http::intoString(body, kFingerprintsLimit));
    if (!response) {
        return Unexpected(
            Error("failed to download certificate fingerprints", gostd::ErrorKind::other, {response.error()}));
    }
    if (response->StatusCode != 200) {
        return Unexpected(
            gostd::Errorf("unexpected status code %d from %s", response->StatusCode, diagnoseCutQuery(url)));
    }
    if (response->BodyError) return Unexpected(*response->BodyError);
    std::vector<Fingerprint> fingerprints;
    if (auto decoded = vlib::json::Unmarshal(body, fingerprints); !decoded) {
        console_.print(Color::red, Sprintf("Error unmarshalling fingerprints: %v\n", decoded.error()));
        return Unexpected(decoded.error());
    }
    return fingerprints;
}

Result<void> Diagnosis::NetworkConfigurationConsole(const Context&) {
    console_.print(Color::cyan, "\n--- Validating host network interfaces ---\n");
    auto listed = options_.interfaces ? options_.interfaces() : vlib::vlib::systemInterfaces();
    if (!listed) return Unexpected(gostd::Errorf("getting interfaces: %w", listed.error()));
    for (const auto& interface : *listed) {
        std::string flags = "[";
        for (std::size_t i = 0; i < interface.Flags.size(); ++i) flags += (i > 0 ? " " : "") + interface.Flags[i];
        flags += "]";
        console_.print(Color::white, Sprintf("%s  mtu:%d  flags:%v", interface.Name, interface.MTU, flags));
        for (const auto& address : interface.Addrs) console_.print(Color::white, "    " + address.String());
        if (!interface.HardwareAddr.empty()) {
            console_.print(Color::white, "    ether " + interface.hardwareAddrText());
        }
    }
    return {};
}

Result<void> Diagnosis::TraceRouteConsole(const Context& context, const std::string& host) {
    auto [traceContext, cancel] = vlib::context::WithTimeout(context, kToolTimeout);
    vlib::command::Command command;
    command.program = "traceroute";
    command.args = {host};
    command.environment = diagnoseEnvironment();
    console_.print(Color::cyan, "\n--- Tracing route (Please wait, this can take a few minutes) ---\n");
    vlib::command::Runner& runner = options_.runner ? *options_.runner : vlib::command::systemRunner();
    auto output = ExecCommandOutput(traceContext, runner, std::move(command));
    cancel();
    if (!output) {
        if (options_.warn) {
            options_.warn("traceroute failed", "support", output.error());
        } else {
            vlib::bugsnag::Warn("traceroute failed", "support", output.error());
        }
        return Unexpected(output.error());
    }
    console_.print(Color::white, "\n" + *output);
    return {};
}

Result<std::string> ExecCommandOutput(const Context& context, vlib::command::Runner& runner,
                                      vlib::command::Command command) {
    std::string output;
    command.combinedOutput = &output;
    auto ran = runner.Run(context, command);
    if (ran) return output.empty() ? *ran : output;
    const Error cause = ran.error().causes().empty() ? ran.error() : ran.error().causes().front();
    const auto ended = context.Err();
    if (ended && ended->is(gostd::DeadlineExceeded())) {
        return Unexpected(gostd::Errorf("command execution timed out; output:\n%s\n%w", output, cause));
    }
    return Unexpected(gostd::Errorf("failed to execute command; output:\n%s\n%w", output, cause));
}

Result<void> RunDiagnoseConsole(const Context& context, const std::string& outputPath, Options options) {
    auto opened = vlib::file::Open(outputPath, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (!opened) return Unexpected(gostd::Errorf("failed to open log file: %w", opened.error()));
    diagnoseFileWriter file(opened->fd(), outputPath);
    auto stripped = ColorStripWriter::New(file);
    if (!stripped) {
        return Unexpected(gostd::Errorf("failed to compile ANSI escape stripping regexp: %w", stripped.error()));
    }
    // The probes' signatures never reach a log line, also not a request's debug line.
    std::vector<std::string> signatures;
    for (const auto& url : vlib::settings::Get().diagnoseProbeURLs) {
        if (const auto mark = url.find('?'); mark != std::string::npos && mark + 1 < url.size()) {
            signatures.push_back(url.substr(mark + 1));
        }
    }
    if (!signatures.empty()) vlib::log::GlobalRedactWriter().AddSecrets(signatures);

    vlib::log::Writer* terminal = options.terminal ? options.terminal : vlib::log::StandardOutput().get();
    Console console({terminal, &*stripped}, options.color.value_or(colorEnabled()));
    Diagnosis diagnosis(console, std::move(options));
    auto result = diagnosis.DiagnoseConsole(context);
    opened->close();
    return result;
}

}  // namespace tarvelon::agent::diagnose
