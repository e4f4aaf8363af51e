#include "common/reporting/bugsnag.h"

#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/reporting/call_stack.h"
#include "platform/foundation/json.h"

namespace tarvelon::common {

namespace fnd = platform::foundation;
using namespace BugsnagType;

namespace {

constexpr const char* kCategory = "bugsnag-reporter";
constexpr const char* kPayloadVersion = "5";

// Stands in for the system control "hw.optional.arm64", which exists only on arm64 machines; its
// value is never read.
std::string architectureLabel() {
    struct utsname names {};
    if (::uname(&names) != 0) return "amd64";
    const std::string_view machine = names.machine;
    return machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
}

std::optional<std::string> currentHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

double systemRandom() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;  // 53 random bits: 0 <= r < 1
}

void startDetached(std::function<void()> operation) { std::thread(std::move(operation)).detach(); }

// Parts of a call-stack line: split at spaces, a run of spaces separating like one.
std::vector<std::string_view> splitParts(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) parts.push_back(line.substr(start, i - start));
    }
    return parts;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::string_view rawValue(ErrorClass errorClass) {
    switch (errorClass) {
        case ErrorClass::testing:
            return "testing";
        case ErrorClass::demanglerInitialization:
            return "demanglerInitialization";
        case ErrorClass::initialization:
            return "initialization";
        case ErrorClass::network:
            return "network";
        case ErrorClass::sslMismatch:
            return "sslMismatch";
        case ErrorClass::networkDroppedOrTimedOut:
            return "networkDroppedOrTimedOut";
        case ErrorClass::systemExtensionUpdateFailed:
            return "systemExtensionUpdateFailed";
        case ErrorClass::resourceMonitor:
            return "resourceMonitor";
        case ErrorClass::endpointSecurity:
            return "endpointSecurity";
        case ErrorClass::labelRuleDownload:
            return "labelRuleDownload";
    }
    return "testing";
}

const char* Bugsnag::caseName(Errors error) {
    switch (error) {
        case Errors::badRequest:
            return "badRequest";
        case Errors::badURLFormation:
            return "badURLFormation";
        case Errors::badBugSnagResponse:
            return "badBugSnagResponse";
        case Errors::unableToSendReport:
            return "unableToSendReport";
        case Errors::nilAgentConfig:
            return "nilAgentConfig";
    }
    return "badRequest";
}

// ---- sending ------------------------------------------------------------------------------------

namespace {
// The report carries the API key in a header, so plain http is allowed only to this machine (the
// tests' local server); anywhere else the request must use https.
bool isLoopbackHTTP(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (parsed == nullptr || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool loopback = false;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string h = host;
        loopback = std::string(scheme) == "http" && (h == "127.0.0.1" || h == "localhost" || h == "[::1]");
    }
    curl_free(scheme);
    curl_free(host);
    return loopback;
}
}  // namespace

HTTPResponse Reporter::send() const {
    static std::once_flag curlInitialised;
    std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
    curl_slist* list = nullptr;
    for (const auto& [name, value] : urlRequest.headerFields) {
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // The body goes at once: no "Expect: 100-continue" round trip.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, urlRequest.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, isLoopbackHTTP(urlRequest.url) ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, urlRequest.timeoutSeconds);
    if (urlRequest.httpMethod == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, urlRequest.httpMethod.c_str());
    }
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, urlRequest.httpBody.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(urlRequest.httpBody.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discardBody);

    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK) throw std::runtime_error(curl_easy_strerror(result));
    HTTPResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.statusCode);
    return response;
}

// ---- the reporter -------------------------------------------------------------------------------

Bugsnag::Bugsnag(BugsnagSettings settings, std::optional<AgentConfig> agentConfig, std::optional<std::string> hostName,
                 Options options)
    : settings_(std::move(settings)),
      agentConfig_(std::move(agentConfig)),
      hostName_(std::move(hostName)),
      options_(std::move(options)),
      logger_(kCategory) {
    if (!options_.random) options_.random = &systemRandom;
    if (!options_.startOperation) options_.startOperation = &startDetached;
    if (settings_.apiKey.empty()) {
        logger_.error("Bugsnag API key is not configured: error reports are not sent");
    } else if (!settings_.hasWellFormedAPIKey()) {
        // The key itself is a secret: never logged.
        logger_.error("Bugsnag API key is not hexadecimal: error reports are not sent");
    }
}

std::unique_ptr<Bugsnag> Bugsnag::makeFromInstalledFiles(Options options) {
    const platform::oslog::Logger logger(kCategory);
    std::optional<AgentConfig> agentConfig;
    try {
        agentConfig = AgentConfig::read();
    } catch (const std::exception& error) {
        logger.error("Bugsnag could not be configured: %@", error);
    }
    BugsnagSettings settings;
    try {
        settings = BugsnagSettings::read();
    } catch (const std::exception& error) {
        logger.error("Bugsnag settings could not be read: %{public}@", error);
    }
    return std::make_unique<Bugsnag>(std::move(settings), std::move(agentConfig), currentHostName(),
                                     std::move(options));
}

Bugsnag& Bugsnag::shared() {
    // Never destroyed: reports may be sent from other threads while the process ends.
    static Bugsnag* const instance = makeFromInstalledFiles().release();
    return *instance;
}

void Bugsnag::reportError(ErrorClass errorClass, std::string message, std::string file, std::string method,
                          std::int64_t line, std::optional<float> sampleRate) {
    if (!settings_.isConfigured()) return;
    const std::vector<std::string> callStack = callStackSymbols();
    report(errorClass, std::move(message), std::move(file), std::move(method), line, sampleRate, callStack);
}

void Bugsnag::reportError(ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                          platform::foundation::SourceLocation location) {
    if (!settings_.isConfigured()) return;
    const std::vector<std::string> callStack = callStackSymbols();
    report(errorClass, std::move(message), fileID(location.file_name()), location.function_name(),
           static_cast<std::int64_t>(location.line()), sampleRate, callStack);
}

void reportError(ErrorClass errorClass, std::string message, std::optional<float> sampleRate,
                 platform::foundation::SourceLocation location) {
    Bugsnag& bugsnag = Bugsnag::shared();
    if (!bugsnag.settings().isConfigured()) return;
    const std::vector<std::string> callStack = callStackSymbols();
    bugsnag.report(errorClass, std::move(message), fileID(location.file_name()), location.function_name(),
                   static_cast<std::int64_t>(location.line()), sampleRate, callStack);
}

void Bugsnag::report(ErrorClass errorClass, std::string message, std::string file, std::string method,
                     std::int64_t line, std::optional<float> sampleRate, const std::vector<std::string>& callStack,
                     bool demangle) {
    if (!settings_.isConfigured()) return;
    ReportData data;
    data.errorClass = errorClass;
    data.message = std::move(message);
    data.stacktrace = makeStacktrace(callStack, demangle);
    if (!data.stacktrace.empty()) {
        data.stacktrace.front().file = file;
        data.stacktrace.front().lineNumber = line;
    }
    data.file = std::move(file);
    data.method = std::move(method);
    data.line = line;

    URLRequest request;
    try {
        request = makeReportRequest(data);
    } catch (const std::exception& error) {
        logger_.error("Failed to create Bugsnag Request: %{public}@", error);
        return;
    }
    // Sampling is decided here rather than on the sending thread: the outcome and the log lines
    // are the same, and a dropped report then costs no thread.
    if (!shouldSend(sampleRate)) return;
    // Each report is sent on an operation of its own: a burst of failures (an unreachable service
    // makes each one last up to its timeout) must not pile up threads without end.
    if (inFlight_->fetch_add(1) >= kMaximumReportsInFlight) {
        inFlight_->fetch_sub(1);
        logger_.error("Dropping Bugsnag report: %d reports are already being sent", kMaximumReportsInFlight);
        return;
    }
    auto reporter = std::make_shared<const Reporter>(std::move(request));
    const platform::oslog::Logger logger = logger_;
    // The operation may outlive this reporter: it holds the counter, not the reporter.
    auto inFlight = inFlight_;
    try {
        options_.startOperation([reporter, logger, inFlight] {
            struct Finished {
                std::atomic<int>& count;
                ~Finished() { count.fetch_sub(1); }
            } finished{*inFlight};
            sendReport(*reporter, logger);
        });
    } catch (const std::exception&) {
        inFlight_->fetch_sub(1);
        logger_.error("Failed to send Bugsnag report: %{public}@", caseName(Errors::unableToSendReport));
    }
}

std::vector<Stackframe> Bugsnag::makeStacktrace(const std::vector<std::string>& callStack, bool demangle) {
    std::vector<Stackframe> frames;
    if (callStack.size() < 2) return frames;
    frames.reserve(callStack.size() - 1);
    const SymbolDemangler* symbols = nullptr;
    bool lookedUp = false;
    for (std::size_t i = 1; i < callStack.size(); ++i) {
        const auto parts = splitParts(callStack[i]);
        Stackframe frame;
        std::string method;
        if (parts.size() == 6 && demangle) {
            if (!lookedUp) {
                symbols = demangler();
                lookedUp = true;
            }
            if (symbols != nullptr) method = symbols->demangle(parts[3]).value_or(std::string());
        }
        frame.method = std::move(method);
        // A line too short to hold an address gives an empty one.
        frame.frameAddress = parts.size() >= 3 ? std::string(parts[2]) : std::string();
        frames.push_back(std::move(frame));
    }
    return frames;
}

const SymbolDemangler* Bugsnag::demangler() {
    std::optional<std::string> failure;
    std::call_once(demanglerOnce_, [&] {
        try {
            demangler_ = std::make_unique<SymbolDemangler>(options_.demanglerName.c_str());
        } catch (const SymbolDemangler::Error& error) {
            failure = std::string("SymbolDemangler") + " init failure at " + SymbolDemangler::caseName(error.value()) +
                      ": " + error.what();
        }
    });
    if (failure) {
        // Reported once, by the thread that tried; its frames are not demangled, since the
        // demangler is what failed.
        const auto location = platform::foundation::SourceLocation::current();
        report(ErrorClass::demanglerInitialization, std::move(*failure), fileID(location.file_name()),
               location.function_name(), static_cast<std::int64_t>(location.line()), std::nullopt, callStackSymbols(),
               false);
    }
    return demangler_.get();
}

// ---- the document -------------------------------------------------------------------------------

Device Bugsnag::makeDevice() const {
    Device device;
    device.hostname = hostName_;
    device.osName = "darwin";
    return device;
}

App Bugsnag::makeApp() const {
    App app;
    if (agentConfig_) {
        app.id = std::to_string(agentConfig_->agentID);
        app.version = agentConfig_->agentVersion;
    }
    return app;
}

MetaData::Agent Bugsnag::makeAgentMetadata() const {
    MetaData::Agent agent;
    if (!agentConfig_) return agent;
    agent.apiUrl = agentConfig_->apiURLString;
    agent.agentID = agentConfig_->agentID;
    agent.architecture = architectureLabel();
    agent.organizationKey = agentConfig_->organizationKey;
    return agent;
}

MetaData Bugsnag::makeMetaData() const {
    MetaData metaData;
    metaData.agent = makeAgentMetadata();
    metaData.agentExtended = MetaData::AgentExtended{};
    return metaData;
}

Event Bugsnag::makeEvent(const ReportData& report) const {
    Event event;
    event.device = makeDevice();
    event.app = makeApp();
    event.metaData = makeMetaData();
    Exception exception;
    exception.errorClass = std::string(rawValue(report.errorClass));
    exception.message = report.message;
    exception.stacktrace = report.stacktrace;
    event.exceptions = std::vector<Exception>{std::move(exception)};
    return event;
}

URLRequest Bugsnag::makeBaseRequest() const {
    URLRequest request;
    request.url = settings_.notifyURL;
    request.httpMethod = "POST";
    request.timeoutSeconds = 60;
    request.headerFields = {{"Content-Type", "application/json"},
                            {"Bugsnag-Api-Key", settings_.apiKey},
                            {"Bugsnag-Payload-Version", kPayloadVersion}};
    return request;
}

URLRequest Bugsnag::makeReportRequest(const ReportData& report) const {
    URLRequest request = makeBaseRequest();
    Event event = makeEvent(report);
    if (event.app) event.app->releaseStage = "production";
    BugsnagInfo document;
    document.apiKey = settings_.apiKey;
    document.payloadVersion = kPayloadVersion;
    document.notifier = Notifier{settings_.notifierName, settings_.notifierVersion, settings_.notifierURL, {}};
    document.events = std::vector<Event>{std::move(event)};
    request.httpBody = fnd::encodeJSON(document);
    return request;
}

// ---- sampling and answers -----------------------------------------------------------------------

bool Bugsnag::shouldSend(std::optional<float> sampleRate) const {
    if (!sampleRate) return true;
    const float rate = *sampleRate;
    if (rate >= 1) return true;
    if (rate <= 0) {
        logger_.error("Sample rate provided was at or below zero: %f", rate);
        return false;
    }
    // A rate that is not a number fails every comparison and is never sent.
    return options_.random() <= static_cast<double>(rate);
}

std::optional<Bugsnag::Errors> Bugsnag::validate(const HTTPResponse& response, const platform::oslog::Logger& logger) {
    logger.debug("Got bugsnag response from server");
    logger.log("Status code: %ld", response.statusCode);
    if (response.statusCode >= 200 && response.statusCode <= 299) return std::nullopt;
    logger.error("Bad status code from HTTP response: %ld", response.statusCode);
    return Errors::badBugSnagResponse;
}

void Bugsnag::sendReport(const ReporterHttpHandling& reporter, const platform::oslog::Logger& logger) {
    HTTPResponse response;
    try {
        response = reporter.send();
    } catch (const std::exception&) {
        // The case alone is logged, not the transport's own text.
        logger.error("Failed to send Bugsnag report: %{public}@", caseName(Errors::unableToSendReport));
        return;
    }
    if (const auto error = validate(response, logger)) {
        logger.error("Failed to send Bugsnag report: %{public}@", caseName(*error));
    }
}

}  // namespace tarvelon::common
