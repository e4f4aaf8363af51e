#include "vlib/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <stop_token>

#include "platform/foundation/root_path.h"

namespace tarvelon::vlib::http {
namespace {

using gostd::Error;
using gostd::ErrorKind;
using gostd::Result;
using gostd::Unexpected;

// The platform's client reads at most this much of a redirect's body before it closes it.
constexpr std::size_t kMaxRedirectBodySlurp = 2 << 10;
// The platform's default redirect policy: stop after 10 consecutive requests.
constexpr std::size_t kMaxRequests = 10;

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex& defaultResolverMutex() {
    static std::mutex mutex;
    return mutex;
}
Resolver& defaultResolver() {
    static Resolver resolver;
    return resolver;
}

// Go's url.Error operation: "Get", "Post", "Put".
std::string operationName(const std::string& method) {
    if (method.empty()) return "Get";
    return method.substr(0, 1) + lowerCase(method.substr(1));
}

Error urlError(const std::string& method, const std::string& url, const Error& cause) {
    return gostd::wrap(cause, operationName(method) + " \"" + RedactedURL(url) + "\"");
}

// The parts of a URL one hop needs, from curl's URL parser.
struct ParsedURL {
    std::string scheme;
    std::string host;  // without brackets for IPv6
    std::string port;  // explicit or the scheme's
    std::string text;  // normalised by curl
};

struct CurlURL {
    CURLU* handle = curl_url();
    ~CurlURL() { curl_url_cleanup(handle); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        if (curl_url_get(handle, which, &value, flags) != CURLUE_OK) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

Result<ParsedURL> parseURL(const std::string& url, const std::string& base = {}) {
    CurlURL parser;
    unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (!base.empty() && curl_url_set(parser.handle, CURLUPART_URL, base.c_str(), flags) != CURLUE_OK) {
        return Unexpected(Error("parse \"" + base + "\": invalid URL"));
    }
    CURLUcode code = curl_url_set(parser.handle, CURLUPART_URL, url.c_str(), flags);
    if (code != CURLUE_OK) return Unexpected(Error("parse \"" + url + "\": " + curl_url_strerror(code)));
    ParsedURL parsed;
    parsed.scheme = parser.part(CURLUPART_SCHEME).value_or("");
    parsed.host = parser.part(CURLUPART_HOST).value_or("");
    parsed.port = parser.part(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    parsed.text = parser.part(CURLUPART_URL).value_or(url);
    if (parsed.host.size() > 1 && parsed.host.front() == '[')
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
    return parsed;
}

bool isIPAddress(const std::string& host) {
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, host.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer.data()) == 1;
}

// Headers that carry credentials go only to the first host and its subdomains, as the platform's
// client does on redirects.
bool isSensitiveHeader(std::string_view name) {
    return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") || equalFold(name, "Cookie") ||
           equalFold(name, "Cookie2");
}

bool sameDomainOrSubdomain(const std::string& initialHost, const std::string& destinationHost) {
    std::string initial = lowerCase(initialHost);
    std::string destination = lowerCase(destinationHost);
    if (initial == destination) return true;
    return destination.size() > initial.size() + 1 &&
           destination.compare(destination.size() - initial.size(), initial.size(), initial) == 0 &&
           destination[destination.size() - initial.size() - 1] == '.';
}

// Go's texts for the verification failures a client meets.
std::string verificationText(int code, const std::string& host) {
    switch (code) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "x509: certificate signed by unknown authority";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "x509: certificate has expired or is not yet valid";
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "x509: certificate is not valid for " + host;
        default:
            return std::string("x509: ") + X509_verify_cert_error_string(code);
    }
}

// One request on the wire: its inputs and what the callbacks saw.
struct Hop {
    const Dialer* dialer = nullptr;
    const BodySink* sink = nullptr;
    std::string host;

    int status = 0;
    std::string statusText;
    Header headers;
    bool headersDone = false;
    bool follow = false;
    bool mayFollow = true;
    std::size_t discarded = 0;
    bool stoppedByUs = false;
    std::optional<Error> tlsFailure;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* userData) {
    auto& hop = *static_cast<Hop*>(userData);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim reply (100 Continue) leaves its headers behind.
        hop.headers = {};
        hop.headersDone = false;
        std::string text = trim(line);
        auto blank = text.find(' ');
        hop.statusText = blank == std::string::npos ? "" : trim(std::string_view(text).substr(blank + 1));
        hop.status = std::atoi(hop.statusText.c_str());
    } else if (line == "\r\n" || line == "\n") {
        if (hop.status >= 200) {
            hop.headersDone = true;
            hop.follow = hop.mayFollow && isRedirect(hop.status) && hop.headers.Has("Location");
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        hop.headers.Add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* userData) {
    auto& hop = *static_cast<Hop*>(userData);
    std::string_view chunk(data, size * count);
    if (hop.follow) {
        hop.discarded += chunk.size();
        if (hop.discarded <= kMaxRedirectBodySlurp) return chunk.size();
        hop.stoppedByUs = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (hop.sink && *hop.sink && !(*hop.sink)(chunk)) {
        hop.stoppedByUs = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return chunk.size();
}

// Verifies the chain and the host name, then runs the peer check over the chain as sent.
int verifyPeer(X509_STORE_CTX* store, void* argument) {
    auto& hop = *static_cast<Hop*>(argument);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(store);
    if (isIPAddress(hop.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, hop.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(parameters, hop.host.c_str(), hop.host.size());
    }
    if (X509_verify_cert(store) != 1) {
        int code = X509_STORE_CTX_get_error(store);
        hop.tlsFailure = Error("tls: failed to verify certificate: " + verificationText(code, hop.host));
        return 0;
    }
    if (!hop.dialer->peerCheck) return 1;
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    std::vector<X509*> presented;
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) presented.push_back(sk_X509_value(sent, i));
    if (presented.empty()) presented.push_back(X509_STORE_CTX_get0_cert(store));
    if (auto failure = hop.dialer->peerCheck(presented)) {
        hop.tlsFailure = std::move(failure);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

CURLcode onSslContext(CURL*, void* sslContext, void* argument) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_cert_verify_callback(context, verifyPeer, argument);
    // The callback's hop lives for one request, while the connection may serve later ones: a
    // renegotiation on a kept connection must not reach it (and the peer must not swap its chain).
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    return CURLE_OK;
}

struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
    void append(const std::string& line) {
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// The failure a hop's curl code stands for, in the platform's words.
Error hopFailure(CURLcode code, CURL* easy, const Hop& hop, const ParsedURL& url) {
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    std::string detail = hop.errorBuffer[0] ? std::string(hop.errorBuffer.data()) : curl_easy_strerror(code);
    std::string address = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return Error("dial tcp: lookup " + url.host + ": no such host", ErrorKind::dns);
        case CURLE_COULDNT_CONNECT: {
            Error cause = osErrno ? Error::fromErrno(static_cast<int>(osErrno)) : Error(detail);
            return Error("dial tcp " + address + ": connect: " + cause.text(), ErrorKind::other, {cause});
        }
        case CURLE_OPERATION_TIMEDOUT: {
            double connected = 0;
            curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME, &connected);
            if (connected > 0) return Error("net/http: TLS handshake timeout", ErrorKind::timeout);
            return Error("dial tcp " + address + ": i/o timeout", ErrorKind::timeout);
        }
        case CURLE_GOT_NOTHING:
            return gostd::ErrEOF();
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            if (hop.tlsFailure) return *hop.tlsFailure;
            return Error("tls: handshake failure: " + detail);
        case CURLE_SSL_CACERT_BADFILE:
            return Error("tls: unable to load the trusted certificates: " + detail);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error("net/http: HTTP/1.x transport connection broken: malformed HTTP response");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            if (osErrno) {
                Error cause = Error::fromErrno(static_cast<int>(osErrno));
                return Error((code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ") + address + ": " + cause.text(),
                             cause.kind(), {cause});
            }
            return hop.headersDone ? gostd::ErrUnexpectedEOF() : gostd::ErrEOF();
        case CURLE_PARTIAL_FILE:
            return gostd::ErrUnexpectedEOF();
        default:
            return Error(detail);
    }
}

}  // namespace

// Header

std::string Header::Get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

bool Header::Has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& field) { return equalFold(field.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
    Del(name);
    Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Header::Del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& field) { return equalFold(field.first, name); });
}

BodySink intoString(std::string& body, std::uint64_t limit, std::uint64_t drainLimit) {
    auto drained = std::make_shared<std::uint64_t>(0);
    return [&body, limit, drainLimit, drained](std::string_view chunk) {
        std::uint64_t room = limit - std::min<std::uint64_t>(limit, body.size());
        std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()));
        body.append(chunk.substr(0, kept));
        *drained += chunk.size() - kept;
        return kept == chunk.size() || *drained <= drainLimit;
    };
}

std::string RedactedURL(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto authorityStart = scheme + 3;
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    auto at = url.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) return url;
    auto colon = url.find(':', authorityStart);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

Resolver SetDefaultResolver(Resolver resolver) {
    std::lock_guard lock(defaultResolverMutex());
    return std::exchange(defaultResolver(), std::move(resolver));
}

// Client

struct Client::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    // One lock per kind of shared data. curl asks for shared access where it only reads, but the
    // shared data are small and briefly held: plain exclusive locks keep the pairing simple.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    explicit Impl(ClientOptions clientOptions) : options(std::move(clientOptions)) {
        initialiseCurl();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
    }
    ~Impl() {
        // Kept handles still use the share, which curl refuses to clean up while they do.
        idleEasies.clear();
        idleMultis.clear();
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userData) {
        static_cast<Impl*>(userData)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* userData) {
        static_cast<Impl*>(userData)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // Idle multi handles, kept for the next request: making one costs a socket pair and tables.
    mutable std::mutex idleMutex;
    mutable std::vector<MultiPtr> idleMultis;

    MultiPtr takeMulti() const {
        std::lock_guard lock(idleMutex);
        if (idleMultis.empty()) return MultiPtr(curl_multi_init());
        MultiPtr multi = std::move(idleMultis.back());
        idleMultis.pop_back();
        return multi;
    }
    void returnMulti(MultiPtr multi) const {
        std::lock_guard lock(idleMutex);
        if (idleMultis.size() < 8) idleMultis.push_back(std::move(multi));
    }

    mutable std::vector<EasyPtr> idleEasies;
    EasyPtr takeEasy() const {
        std::lock_guard lock(idleMutex);
        if (idleEasies.empty()) return EasyPtr(curl_easy_init());
        EasyPtr easy = std::move(idleEasies.back());
        idleEasies.pop_back();
        return easy;
    }
    void returnEasy(EasyPtr easy) const {
        // The reset forgets the list of cookie files without freeing it; clearing the list first
        // leaves the shared jar alone.
        curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, nullptr);
        curl_easy_reset(easy.get());
        std::lock_guard lock(idleMutex);
        if (idleEasies.size() < 8) idleEasies.push_back(std::move(easy));
    }

    Resolver resolver() const {
        if (options.dialer.resolve) return options.dialer.resolve;
        std::lock_guard lock(defaultResolverMutex());
        return defaultResolver();
    }

    Result<Response> perform(const std::string& method, const ParsedURL& url, const Header& headers,
                             std::optional<std::string_view> body, const context::Context* context,
                             const BodySink& sink, Hop& hop) const;
};

Result<Response> Client::Impl::perform(const std::string& method, const ParsedURL& url, const Header& headers,
                                       std::optional<std::string_view> body, const context::Context* context,
                                       const BodySink& sink, Hop& hop) const {
    const Dialer& dialer = options.dialer;
    hop.dialer = &dialer;
    hop.sink = &sink;
    hop.host = url.host;

    EasyPtr easy = takeEasy();
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.text.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Every new connection shows its chain to the peer check: no session resumption.
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle, CURLOPT_SHARE, share);
    curl_easy_setopt(handle, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, hop.errorBuffer.data());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &hop);
    if (!options.proxyFromEnvironment) curl_easy_setopt(handle, CURLOPT_PROXY, "");
    if (dialer.connectTimeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dialer.connectTimeout.count()));
    }
    if (!dialer.caBundle.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, dialer.caBundle.c_str());
    } else if (const std::string system = platform::foundation::systemTrustStorePath();
               ::access(system.c_str(), R_OK) == 0) {
        // The system's authorities are those of the root's store; a root without one of its own
        // leaves libcurl's default, the machine's store. (libcurl copies the text.)
        curl_easy_setopt(handle, CURLOPT_CAINFO, system.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &hop);

    // The name is resolved here and handed to curl with the name kept, for SNI and the host check.
    SList resolved;
    if (Resolver resolve = resolver(); resolve && !isIPAddress(url.host)) {
        auto addresses = resolve(url.host, context);
        if (!addresses) return Unexpected(gostd::wrap(addresses.error(), "dial tcp"));
        std::string entry = url.host + ":" + url.port + ":";
        for (std::size_t i = 0; i < addresses->size(); ++i) {
            const std::string& address = (*addresses)[i];
            entry += (i ? "," : "") + (address.find(':') != std::string::npos ? "[" + address + "]" : address);
        }
        resolved.append(entry);
        curl_easy_setopt(handle, CURLOPT_RESOLVE, resolved.list);
    }

    bool methodTakesBody = method == "POST" || method == "PUT" || method == "PATCH";
    if (!body && methodTakesBody) body = std::string_view();
    if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (body) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
        if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // curl's own defaults that the platform's client does not send are removed.
    SList headerList;
    for (const auto& [name, value] : headers.Fields()) {
        headerList.append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!headers.Has("Accept")) headerList.append("Accept:");
    if (!headers.Has("Expect")) headerList.append("Expect:");
    if (body && !headers.Has("Content-Type")) headerList.append("Content-Type:");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.list);

    // The transfer runs in a multi handle of its own, so that the context's cancellation wakes it
    // at once and its deadline bounds each wait.
    MultiPtr multi = takeMulti();
    curl_multi_add_handle(multi.get(), handle);
    std::optional<Error> ended;
    CURLcode result = CURLE_OK;
    {
        std::optional<std::stop_callback<std::function<void()>>> wake;
        if (context) wake.emplace(context->StopToken(), std::function<void()>([&] { curl_multi_wakeup(multi.get()); }));
        int running = 1;
        while (true) {
            if (context && (ended = context->Err())) break;
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
            if (running == 0) break;
            int waitMs = 1000;
            if (context && context->Deadline()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*context->Deadline() - context::Clock::now());
                waitMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, waitMs));
            }
            curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
    }
    curl_multi_remove_handle(multi.get(), handle);
    returnMulti(std::move(multi));
    // The handle is reset before it is kept: nothing of this request reaches the next one.
    struct Returner {
        const Impl& impl;
        EasyPtr& easy;
        ~Returner() { impl.returnEasy(std::move(easy)); }
    } returner{*this, easy};

    Response response;
    response.StatusCode = hop.status;
    response.Status = hop.statusText;
    response.Headers = hop.headers;
    response.URL = url.text;
    bool haveReply = hop.headersDone && !hop.follow;

    if (ended) {
        if (haveReply) {
            response.BodyError = *ended;
            return response;
        }
        return Unexpected(*ended);
    }
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && hop.stoppedByUs)) {
        if (!hop.headersDone) return Unexpected(gostd::ErrEOF());
        return response;
    }
    Error failure = hopFailure(result, handle, hop, url);
    if (haveReply) {
        response.BodyError = failure;
        return response;
    }
    return Unexpected(failure);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::Options() const { return impl_->options; }

Result<Response> Client::Do(const Request& request, const BodySink& sink) const {
    std::string method = request.Method.empty() ? "GET" : request.Method;
    std::string url = request.URL;
    std::optional<std::string_view> body = request.Body;
    Header headers = request.Headers;
    std::string firstHost;
    // The request failing now is named by its own URL; a redirect refused is named by the Location.
    for (std::size_t requests = 0;; ++requests) {
        auto parsed = parseURL(url);
        if (!parsed) return Unexpected(urlError(request.Method, url, parsed.error()));
        if ((parsed->scheme != "http" && parsed->scheme != "https") ||
            (impl_->options.httpsOnly && parsed->scheme != "https")) {
            return Unexpected(
                urlError(request.Method, url, Error("unsupported protocol scheme \"" + parsed->scheme + "\"")));
        }
        if (parsed->host.empty())
            return Unexpected(urlError(request.Method, url, Error("http: no Host in request URL")));
        if (requests == 0) {
            firstHost = parsed->host;
        } else if (!sameDomainOrSubdomain(firstHost, parsed->host)) {
            Header kept;
            for (const auto& [name, value] : headers.Fields()) {
                if (!isSensitiveHeader(name)) kept.Add(name, value);
            }
            headers = std::move(kept);
        }

        Hop hop;
        hop.mayFollow = impl_->options.followRedirects;
        auto response = impl_->perform(method, *parsed, headers, body, request.Context, sink, hop);
        if (!response) return Unexpected(urlError(request.Method, url, response.error()));
        if (!hop.follow) return response;

        std::string location = hop.headers.Get("Location");
        if (requests + 1 >= kMaxRequests) {
            return Unexpected(urlError(request.Method, location, Error("stopped after 10 redirects")));
        }
        auto next = parseURL(location, parsed->text);
        if (!next) {
            return Unexpected(
                urlError(request.Method, url,
                         Error("failed to parse Location header \"" + location + "\": " + next.error().text())));
        }
        url = next->text;
        if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
            if (method != "GET" && method != "HEAD") method = "GET";
            body.reset();
        }
    }
}

}  // namespace tarvelon::vlib::http
