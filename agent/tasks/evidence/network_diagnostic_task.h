#pragma once

// "network_diagnostic": can this host resolve names through the public resolver, reach the maker's
// web address over the pinned TLS connection, and reach each URL the portal lists? Every problem
// shows in the result; the task fails only without URLs. Each URL may cost three attempts 30 s
// apart, so the task runs in the background when read-only tasks may.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tasks/task.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct networkDiagnosticTaskParams {
    std::vector<std::string> Urls;

    static constexpr auto jsonFields() { return vlib::json::fields(&networkDiagnosticTaskParams::Urls, "urls"); }
};

// "status" is the verdict; "error" also carries the success message.
struct diagnosticTest {
    bool Status = false;
    std::string Error;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&diagnosticTest::Status, "status", &diagnosticTest::Error, "error,omitempty");
    }
};

struct serviceTest {
    std::string Url;
    bool Status = false;
    std::string Error;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&serviceTest::Url, "url", &serviceTest::Status, "status", &serviceTest::Error,
                                  "error,omitempty");
    }
};

struct networkDiagnosticResult {
    diagnosticTest DnsTest;
    diagnosticTest CertTest;
    std::vector<serviceTest> ServicesTest;

    static constexpr auto jsonFields() {
        using T = networkDiagnosticResult;
        return vlib::json::fields(&T::DnsTest, "dns_test", &T::CertTest, "cert_test", &T::ServicesTest,
                                  "services_test");
    }
};

// What the diagnostic waits with and checks names through; the real ones by default.
struct NetworkDiagnosticTools {
    // Pauses between attempts (null: real time).
    vlib::context::Sleeper* sleeper = nullptr;
    // The limit of one attempt.
    std::chrono::milliseconds attemptTimeout{30'000};
    // The public-DNS check (empty: `CheckPublicDNS`).
    std::function<std::pair<bool, std::string>()> checkDNS;
};

// Up to three GET attempts, 30 s apart, each under the attempt limit; only a time-out leads to the
// next one. `authenticated` adds the configuration's Basic credentials and a JSON content type.
std::pair<bool, std::string> VerifyURLConnect(const RunningConfigT& config, const std::string& url, bool pinned,
                                              bool authenticated, const NetworkDiagnosticTools& tools = {});

// Whether a listed URL gets the agent's credentials: it names the portal API ("api/v1"), and it is
// https on the configured API URL's host and port, so the credentials never travel in the clear
// nor to another host.
bool networkDiagnosticAuthenticates(const std::string& url, const std::string& apiURL);

networkDiagnosticResult runNetworkDiagnostic(const RunningConfigT& config, const std::vector<std::string>& urls,
                                             const NetworkDiagnosticTools& tools = {});

class networkDiagnosticTask final : public TaskI {
public:
    explicit networkDiagnosticTask(TaskT task, NetworkDiagnosticTools tools = {});
    bool IsReadOnly() const override { return true; }
    gostd::Result<void> Process(RunningConfigT& config) override;
    TaskT& Task() override { return task_; }

private:
    TaskT task_;
    NetworkDiagnosticTools tools_;
};

// Adds "network_diagnostic" (a platform type) to the factory maps.
void addNetworkDiagnosticTask(TaskFactories& factories);

}  // namespace tarvelon::agent
