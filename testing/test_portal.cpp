#include "testing/test_portal.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "platform/foundation/base64.h"
#include "platform/foundation/root_path.h"
#include "testing/http_server.h"

namespace tarvelon::testing {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string md5Of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string md5Base64(const std::string& bytes) { return platform::foundation::base64Encode(md5Of(bytes)); }

// S3's entity tag of a single-part upload: the body's MD5 in lower-case hex, quoted.
std::string md5ETag(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string tag = "\"";
    for (const unsigned char byte : md5Of(bytes)) {
        tag += kDigits[byte >> 4];
        tag += kDigits[byte & 0xF];
    }
    return tag + "\"";
}

}  // namespace

std::optional<std::string> TestPortal::Recorded::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name)) return value;
    }
    return std::nullopt;
}

TestPortal::TestPortal() : server_(std::make_unique<TestHttpServer>()) { addRoutes(); }

TestPortal::TestPortal(const CertChain& chain)
    : server_(std::make_unique<TestHttpServer>(TestHttpServer::Tls{&chain})) {
    addRoutes();
}

void TestPortal::addRoutes() {
    using R = Route;
    auto& s = server_->handle();
    // The shared client keeps its connections; a short keep-alive lets the portal stop promptly.
    s.set_keep_alive_timeout(1);
    s.Post("/api/oxa/sync", [this](const auto& q, auto& r) { answer(R::sync, q, r); });
    s.Get("/api/logs/uploads", [this](const auto& q, auto& r) { answer(R::sync, q, r); });
    s.Put(R"(/api/oxa/events/[^/]+)", [this](const auto& q, auto& r) { answer(R::notice, q, r); });
    s.Put(R"(/api/logs/uploads/[^/]+)", [this](const auto& q, auto& r) { answer(R::notice, q, r); });
    // The same under the agent service's API base: the enrolment record has one API URL, and once
    // the agent has registered it names "/api/v1", which the uploader then uses too.
    s.Post("/api/v1/oxa/sync", [this](const auto& q, auto& r) { answer(R::sync, q, r); });
    s.Get("/api/v1/logs/uploads", [this](const auto& q, auto& r) { answer(R::sync, q, r); });
    s.Put(R"(/api/v1/oxa/events/[^/]+)", [this](const auto& q, auto& r) { answer(R::notice, q, r); });
    s.Put(R"(/api/v1/logs/uploads/[^/]+)", [this](const auto& q, auto& r) { answer(R::notice, q, r); });
    s.Put(R"(/storage/.+)", [this](const auto& q, auto& r) { answer(R::storage, q, r); });
    s.Get(R"(/archives/.+)", [this](const auto& q, auto& r) { answer(R::archive, q, r); });
    s.Get(R"(/storage/.+)", [this](const auto& q, auto& r) { answer(R::storage, q, r); });
    s.Post("/api/v1/agents/register", [this](const auto& q, auto& r) { answer(R::register_, q, r); });
    s.Get(R"(/api/v1/agents/\d+/verify)", [this](const auto& q, auto& r) { answer(R::verify, q, r); });
    s.Delete(R"(/api/v1/agents/\d+)", [this](const auto& q, auto& r) { answer(R::deleteAgent, q, r); });
    s.Post("/api/v1/ping", [this](const auto& q, auto& r) { answer(R::ping, q, r); });
    s.Get("/api/v1/tasks/uninstall", [this](const auto& q, auto& r) { answer(R::uninstallTasks, q, r); });
    s.Put(R"(/api/v1/tasks/\d+)", [this](const auto& q, auto& r) { answer(R::taskResult, q, r); });
    s.Post("/api/v1/surveys", [this](const auto& q, auto& r) { answer(R::surveyAnnounce, q, r); });
    s.Put(R"(/api/v1/surveys/\d+)", [this](const auto& q, auto& r) { answer(R::surveyConfirm, q, r); });
    s.Get("/api/v1/updates", [this](const auto& q, auto& r) { answer(R::updates, q, r); });
    s.Put("/api/v1/updates", [this](const auto& q, auto& r) { answer(R::updates, q, r); });
    s.Post("/api/v1/mayday", [this](const auto& q, auto& r) { answer(R::mayday, q, r); });
    // cpp-httplib answers HEAD through the GET routes, without the body.
    s.Get("/phone_home", [this](const auto& q, auto& r) { answer(R::checkIn, q, r); });
    s.Get("/updates/manifest.json", [this](const auto& q, auto& r) { answer(R::updateManifest, q, r); });
    s.Get(".*", [this](const auto& q, auto& r) { answer(R::other, q, r); });
    s.Post(".*", [this](const auto& q, auto& r) { answer(R::other, q, r); });
    s.Put(".*", [this](const auto& q, auto& r) { answer(R::other, q, r); });
    s.Delete(".*", [this](const auto& q, auto& r) { answer(R::other, q, r); });
    defaults_[Route::sync] = Reply{200, R"({"time":1000})", {}, {}, false};
    defaults_[Route::notice] = Reply{200, "", {}, {}, false};
    defaults_[Route::storage] = Reply{200, "", {}, {}, false};
    defaults_[Route::other] = Reply{404, "", {}, {}, false};
    for (const Route route : {R::verify, R::taskResult, R::deleteAgent, R::surveyConfirm, R::mayday, R::checkIn}) {
        defaults_[route] = Reply{200, "", {}, {}, false};
    }
    for (const Route route : {R::register_, R::ping, R::surveyAnnounce}) defaults_[route] = Reply{201, "{}"};
    defaults_[R::uninstallTasks] = Reply{200, R"({"tasks":[]})"};
    defaults_[R::updateManifest] = Reply{404, "no manifest"};
    defaults_[R::updates] = Reply{204, ""};
    s.set_payload_max_length(kMaxRequestBody);
    server_->start();
}

TestPortal::~TestPortal() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    stopping_.notify_all();
}

std::string TestPortal::apiURL() const { return server_->url("/api/"); }

std::string TestPortal::url(const std::string& path) const { return server_->url(path); }

std::string TestPortal::agentAPIURL() const { return server_->url("/api/v1"); }

std::string TestPortal::agentAPIHostURL() const { return server_->hostUrl("/api/v1"); }

std::string TestPortal::checkInURL() const { return server_->url("/phone_home"); }

std::string TestPortal::updateServerURL() const { return server_->url("/updates"); }

int TestPortal::port() const { return server_->port(); }

std::string TestPortal::storageURL(const std::string& name, const std::string& query) const {
    return server_->url("/storage/" + name) + (query.empty() ? "" : "?" + query);
}

std::string TestPortal::archiveURL(const std::string& name, const std::string& query) const {
    return server_->url("/archives/" + name) + (query.empty() ? "" : "?" + query);
}

void TestPortal::enqueue(Route route, Reply reply) {
    std::lock_guard lock(mutex_);
    queues_[route].push_back(std::move(reply));
}

void TestPortal::setDefault(Route route, Reply reply) {
    std::lock_guard lock(mutex_);
    defaults_[route] = std::move(reply);
}

void TestPortal::setResponder(Route route, Responder responder) {
    std::lock_guard lock(mutex_);
    if (responder) {
        responders_[route] = std::move(responder);
    } else {
        responders_.erase(route);
    }
}

void TestPortal::putArchive(const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    archives_[name] = std::move(bytes);
}

std::vector<TestPortal::Recorded> TestPortal::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

std::vector<TestPortal::Recorded> TestPortal::journal(Route route) const {
    std::vector<Recorded> out;
    for (auto& entry : journal()) {
        if (entry.route == route) out.push_back(std::move(entry));
    }
    return out;
}

void TestPortal::clearJournal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

std::optional<std::string> TestPortal::stored(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto found = stored_.find(name);
    if (found == stored_.end()) return std::nullopt;
    return found->second;
}

void TestPortal::answer(Route route, const httplib::Request& request, httplib::Response& response) {
    Recorded recorded;
    recorded.route = route;
    recorded.method = request.method;
    recorded.path = request.path;
    if (const auto mark = request.target.find('?'); mark != std::string::npos) {
        recorded.query = request.target.substr(mark + 1);
    }
    for (const auto& [key, value] : request.headers) {
        // cpp-httplib adds these of its own; they were not sent.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        recorded.headers.emplace_back(key, value);
    }
    recorded.body = request.body;

    Reply reply;
    std::unique_lock lock(mutex_);
    journal_.push_back(recorded);
    auto& queue = queues_[route];
    const bool scripted = !queue.empty();
    const auto responder = responders_.find(route);
    if (scripted) {
        reply = std::move(queue.front());
        queue.pop_front();
    } else if (responder != responders_.end()) {
        const Responder respond = responder->second;
        lock.unlock();
        reply = respond(recorded);
        lock.lock();
    } else if (route == Route::storage && request.method == "GET") {
        const auto found = stored_.find(request.path.substr(std::string("/storage/").size()));
        reply = found == stored_.end() ? Reply{404, "no such blob", {}, {}, false}
                                       : Reply{200, found->second, {}, {}, false};
    } else if (route == Route::archive) {
        const std::string name = request.path.substr(std::string("/archives/").size());
        const auto found = archives_.find(name);
        reply = found == archives_.end() ? Reply{404, "no such archive", {}, {}, false}
                                         : Reply{200, found->second, {}, {}, false};
    } else {
        reply = defaults_[route];
    }
    if (reply.delay.count() > 0) {
        stopping_.wait_for(lock, reply.delay, [this] { return stopped_; });
    }
    if (route == Route::storage && request.method == "PUT" && reply.status >= 200 && reply.status < 300 &&
        !reply.dropConnection) {
        const auto md5 = recorded.header("Content-MD5");
        if (md5 && *md5 != md5Base64(request.body)) {
            reply = Reply{400, "Content-MD5 does not match the body", {}, {}, false};
        } else {
            stored_[request.path.substr(std::string("/storage/").size())] = request.body;
            const bool tagged = std::any_of(reply.headers.begin(), reply.headers.end(),
                                            [](const auto& field) { return lower(field.first) == "etag"; });
            if (!tagged) reply.headers.emplace_back("ETag", md5ETag(request.body));
        }
    }
    lock.unlock();

    response.status = reply.status;
    for (const auto& [key, value] : reply.headers) response.set_header(key, value);
    if (reply.dropConnection) {
        const std::size_t length = std::max<std::size_t>(reply.body.size(), 16);
        response.set_content_provider(length, "application/octet-stream",
                                      [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    response.set_content(reply.body, "application/json");
}

void trustChain(const CertChain& chain) {
    const std::string path = platform::foundation::rootedPath("/etc/ssl/certs/ca-certificates.crt");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << chain.rootPem();
}

}  // namespace tarvelon::testing
