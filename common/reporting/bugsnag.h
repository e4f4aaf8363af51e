#pragma once

// The system's own client of the Bugsnag error-monitoring service. A failure the maker's operators
// must see is reported by one call,
//     reportError(ErrorClass::initialization, "Could not start the events beacon");
// which captures the caller's call stack, builds one report document and posts it once from an
// independent thread. The caller never waits and never learns the outcome: nothing is queued,
// retried or stored, and a report that cannot be built or sent is logged locally and dropped, as is
// one made while 8 others are still being sent.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/agent_config.h"
#include "common/reporting/bugsnag_settings.h"
#include "common/reporting/bugsnag_type.h"
#include "common/reporting/symbol_demangler.h"
#include "platform/foundation/source_location.h"
#include "platform/oslog/logger.h"

namespace tarvelon::common {

// What failed; its raw value (the case name) is the report's error class.
enum class ErrorClass {
    testing,
    demanglerInitialization,
    initialization,
    network,
    sslMismatch,
    networkDroppedOrTimedOut,
    systemExtensionUpdateFailed,
    resourceMonitor,
    endpointSecurity,
    labelRuleDownload,
};
std::string_view rawValue(ErrorClass errorClass);

// One report, as the caller made it.
struct ReportData {
    ErrorClass errorClass = ErrorClass::testing;
    std::string message;
    std::optional<std::string> file;
    std::optional<std::string> method;
    std::optional<std::int64_t> line;
    std::vector<BugsnagType::Stackframe> stacktrace;
};

// One prepared HTTP request.
struct URLRequest {
    std::string url;
    std::string httpMethod;
    std::vector<std::pair<std::string, std::string>> headerFields;  // sent in this order
    std::string httpBody;
    long timeoutSeconds = 60;
};

struct HTTPResponse {
    long statusCode = 0;
};

class ReporterHttpHandling {
public:
    virtual ~ReporterHttpHandling() = default;
    // Performs the request and waits for the whole answer; throws on a transport failure.
    virtual HTTPResponse send() const = 0;
};

// One report's request, sent once over HTTPS (certificates verified), following no redirect.
class Reporter : public ReporterHttpHandling {
public:
    explicit Reporter(URLRequest urlRequest) : urlRequest(std::move(urlRequest)) {}
    HTTPResponse send() const override;

    URLRequest urlRequest;
};

// Collaborators of the reporter that tests replace.
struct BugsnagOptions {
    // A uniformly distributed number r, 0 <= r < 1; default: the system's random source.
    std::function<double()> random;
    // Starts an independent operation; default: a detached thread.
    std::function<void(std::function<void()>)> startOperation;
    // The runtime demangler's exported name.
    std::string demanglerName = SymbolDemangler::kRuntimeDemanglerName;
};

class Bugsnag {
public:
    enum class Errors { badRequest, badURLFormation, badBugSnagResponse, unableToSendReport, nilAgentConfig };
    static const char* caseName(Errors error);

    using Options = BugsnagOptions;
    // Reports being sent at once; a further one is dropped with a log line.
    static constexpr int kMaximumReportsInFlight = 8;

    Bugsnag(BugsnagSettings settings, std::optional<AgentConfig> agentConfig, std::optional<std::string> hostName,
            Options options = {});
    Bugsnag(const Bugsnag&) = delete;
    Bugsnag& operator=(const Bugsnag&) = delete;

    // The process-wide reporter, created by the first report: the enrolment record (logged and left
    // out when it cannot be read), the installed settings and the host name, each read once.
    static Bugsnag& shared();
    // What `shared` is made of, for tests that read installed files under a temporary root.
    static std::unique_ptr<Bugsnag> makeFromInstalledFiles(Options options = {});

    const std::optional<AgentConfig>& agentConfig() const { return agentConfig_; }
    const std::optional<std::string>& hostName() const { return hostName_; }
    const BugsnagSettings& settings() const { return settings_; }

    // Reports with the call site given; the caller's frame is the first of the stack trace.
    [[gnu::noinline]] void reportError(ErrorClass errorClass, std::string message, std::string file, std::string method,
                                       std::int64_t line, std::optional<float> sampleRate = std::nullopt);
    // Reports with the call site filled in.
    [[gnu::noinline]] void reportError(
        ErrorClass errorClass, std::string message, std::optional<float> sampleRate = std::nullopt,
        platform::foundation::SourceLocation location = platform::foundation::SourceLocation::current());

    // Reports from call-stack lines whose first line is the reporting function's own frame.
    void report(ErrorClass errorClass, std::string message, std::string file, std::string method, std::int64_t line,
                std::optional<float> sampleRate, const std::vector<std::string>& callStack, bool demangle = true);

    // Frames from call-stack lines, skipping the first (the reporter's own frame).
    std::vector<BugsnagType::Stackframe> makeStacktrace(const std::vector<std::string>& callStack, bool demangle);

    // The document's parts.
    BugsnagType::Event makeEvent(const ReportData& report) const;
    BugsnagType::Device makeDevice() const;
    BugsnagType::App makeApp() const;
    BugsnagType::MetaData::Agent makeAgentMetadata() const;
    BugsnagType::MetaData makeMetaData() const;

    URLRequest makeBaseRequest() const;
    // The complete request; throws when the document cannot be written.
    URLRequest makeReportRequest(const ReportData& report) const;

    // Whether a report with this sample rate goes out.
    bool shouldSend(std::optional<float> sampleRate) const;
    // None for a status from 200 to 299, else badBugSnagResponse.
    static std::optional<Errors> validate(const HTTPResponse& response, const platform::oslog::Logger& logger);
    // Sends once and logs the outcome; runs on the operation that `report` started, and needs
    // nothing of the reporter, which may be gone by then.
    static void sendReport(const ReporterHttpHandling& reporter, const platform::oslog::Logger& logger);

    // The demangler of this reporter's process, created by the first report that needs it; null
    // when the runtime's demangler cannot be found (reported once).
    const SymbolDemangler* demangler();

private:
    BugsnagSettings settings_;
    std::optional<AgentConfig> agentConfig_;
    std::optional<std::string> hostName_;
    Options options_;
    platform::oslog::Logger logger_;

    std::once_flag demanglerOnce_;
    std::unique_ptr<SymbolDemangler> demangler_;
    // Reports started and not yet finished sending; shared with the sending operations.
    std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};

// Reports a failure through the process-wide reporter, with the call site filled in. Frequent
// failures pass a sample rate (0.1, 0.01) so that only that share of them is sent.
[[gnu::noinline]] void reportError(
    ErrorClass errorClass, std::string message, std::optional<float> sampleRate = std::nullopt,
    platform::foundation::SourceLocation location = platform::foundation::SourceLocation::current());

}  // namespace tarvelon::common
