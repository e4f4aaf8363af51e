#pragma once

// A loopback portal for the uploader's tests, over HTTP or HTTPS on an ephemeral 127.0.0.1 port:
//   sync     POST <api>oxa/sync, GET <api>logs/uploads
//   notice   PUT <api>oxa/events/<id>, PUT <api>logs/uploads/<id>
//   storage  PUT /storage/<name>: a Content-MD5 header must match the body; the body is kept
//            and its MD5 is answered as S3 does, in an ETag (unless the scripted reply has one)
//   archive  GET /archives/<name>: the archive put under that name, else 404
// and for the agent service, under <agent api> = /api/v1:
//   register         POST <agent api>/agents/register (default 201)
//   verify           GET <agent api>/agents/<id>/verify
//   ping             POST <agent api>/ping (default 201)
//   taskResult       PUT <agent api>/tasks/<task id>
//   uninstallTasks   GET <agent api>/tasks/uninstall (default {"tasks":[]})
//   deleteAgent      DELETE <agent api>/agents/<id>
//   surveyAnnounce   POST <agent api>/surveys (default 201), surveyConfirm PUT <agent api>/surveys/<id>
//   updates          GET and PUT <agent api>/updates (default 204)
//   mayday           POST <agent api>/mayday
//   checkIn          HEAD /phone_home
// and for the update helper:
//   updateManifest   GET /updates/manifest.json (default 404; archives come from the archive route)
//   storage          GET /storage/<name>: what a PUT stored there, else 404
// Each route answers from its queue of scripted replies (status, body, delay, dropped connection),
// then with its default reply. Every request is journaled (method, path, raw query, headers, body).
// Request bodies beyond 64 MiB are refused with 413, so nothing a test sends can exhaust memory.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/cert_chain.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace tarvelon::testing {

class TestHttpServer;

class TestPortal {
public:
    enum class Route {
        sync,
        notice,
        storage,
        archive,
        other,
        register_,
        verify,
        ping,
        taskResult,
        uninstallTasks,
        deleteAgent,
        surveyAnnounce,
        surveyConfirm,
        updates,
        mayday,
        checkIn,
        updateManifest,
    };
    static constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

    struct Reply {
        Reply(int status = 200, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {},
              std::chrono::milliseconds delay = {}, bool dropConnection = false)
            : status(status),
              body(std::move(body)),
              headers(std::move(headers)),
              delay(delay),
              dropConnection(dropConnection) {}

        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        // Waited before answering (ended early when the portal stops).
        std::chrono::milliseconds delay{0};
        // Sends the status line and headers, then closes the connection without the body.
        bool dropConnection = false;
    };

    struct Recorded {
        Route route = Route::other;
        std::string method;
        std::string path;
        std::string query;  // raw, without "?"
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        std::optional<std::string> header(const std::string& name) const;
    };

    // Plain HTTP.
    TestPortal();
    // HTTPS with the chain.
    explicit TestPortal(const CertChain& chain);
    ~TestPortal();
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;

    // "<scheme>://127.0.0.1:<port>/api/": the API base URL of an enrolment record.
    std::string apiURL() const;
    std::string url(const std::string& path) const;
    // "<scheme>://127.0.0.1:<port>/api/v1": the agent service's API base URL (no final "/").
    std::string agentAPIURL() const;
    // The same with the chain's test host name, for tests of name resolution.
    std::string agentAPIHostURL() const;
    std::string checkInURL() const;
    // "<scheme>://127.0.0.1:<port>/updates": the update server's base URL.
    std::string updateServerURL() const;
    std::string storageURL(const std::string& name, const std::string& query = "") const;
    std::string archiveURL(const std::string& name, const std::string& query = "") const;
    int port() const;

    void enqueue(Route route, Reply reply);
    void setDefault(Route route, Reply reply);
    // Answers the route's requests from the request itself when no scripted reply is queued, in place
    // of the default reply (none: the default again). Runs on the portal's threads, without its lock.
    using Responder = std::function<Reply(const Recorded&)>;
    void setResponder(Route route, Responder responder);
    void putArchive(const std::string& name, std::string bytes);

    std::vector<Recorded> journal() const;
    std::vector<Recorded> journal(Route route) const;
    // Forgets the journal (long benchmark runs).
    void clearJournal();
    // The body a storage PUT kept under that name.
    std::optional<std::string> stored(const std::string& name) const;

private:
    void addRoutes();
    void answer(Route route, const httplib::Request& request, httplib::Response& response);

    mutable std::mutex mutex_;  // guards every field below it but server_
    std::condition_variable stopping_;
    bool stopped_ = false;
    std::map<Route, std::deque<Reply>> queues_;
    std::map<Route, Reply> defaults_;
    std::map<Route, Responder> responders_;
    std::map<std::string, std::string> archives_;
    std::map<std::string, std::string> stored_;
    std::vector<Recorded> journal_;
    // Last: destroyed (and joined) first, while the state its handlers use still exists.
    // Behind a pointer, so that the portal's users do not parse cpp-httplib.
    std::unique_ptr<TestHttpServer> server_;
};

// Makes the chain's root the system CA bundle under the current root folder.
void trustChain(const CertChain& chain);

}  // namespace tarvelon::testing
