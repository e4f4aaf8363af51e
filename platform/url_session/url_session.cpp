#include "platform/url_session/url_session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/root_path.h"

namespace tarvelon::platform::url_session {

namespace fnd = platform::foundation;

namespace {

std::string lowerCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The scheme of a URL text, lower-cased; empty when the text has none.
std::string schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    const std::string_view scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
    for (const char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return lowerCased(scheme);
}

}  // namespace

std::string withoutQuery(std::string_view url) {
    const auto end = url.find_first_of("?#");
    return std::string(url.substr(0, end));
}

std::string_view describeCode(long code) {
    switch (code) {
        case codes::cancelled:
            return "cancelled";
        case codes::badURL:
            return "bad URL";
        case codes::timedOut:
            return "The request timed out.";
        case codes::unsupportedURL:
            return "unsupported URL";
        case codes::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case codes::cannotConnectToHost:
            return "Could not connect to the server.";
        case codes::networkConnectionLost:
            return "The network connection was lost.";
        case codes::httpTooManyRedirects:
            return "too many HTTP redirects";
        case codes::badServerResponse:
            return "bad server response";
        case codes::fileDoesNotExist:
            return "The requested URL was not found on this server.";
        case codes::noPermissionsToReadFile:
            return "You do not have permission to access the requested resource.";
        case codes::dataLengthExceedsMaximum:
            return "resource exceeds maximum size";
        case codes::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        default:
            return "An unknown error occurred.";
    }
}

long codeForCurlResult(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return codes::unsupportedURL;
        case CURLE_URL_MALFORMAT:
            return codes::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return codes::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return codes::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return codes::timedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return codes::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return codes::secureConnectionFailed;
        case CURLE_TOO_MANY_REDIRECTS:
            return codes::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return codes::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return codes::cancelled;
        case CURLE_READ_ERROR:
            return codes::noPermissionsToReadFile;
        case CURLE_FILESIZE_EXCEEDED:
            return codes::dataLengthExceedsMaximum;
        default:
            return codes::unknown;
    }
}

URLError::URLError(long code, std::string failingURL)
    : std::runtime_error(
          "Error Domain=NSURLErrorDomain Code=" + std::to_string(code) + " \"" + std::string(describeCode(code)) +
          "\"" + (failingURL.empty() ? std::string() : " UserInfo={NSErrorFailingURLStringKey=" + failingURL + "}")),
      code_(code),
      failingURL_(std::move(failingURL)) {}

std::optional<std::string> Response::header(std::string_view name) const {
    const std::string wanted = lowerCased(name);
    for (const auto& [key, value] : headers) {
        if (lowerCased(key) == wanted) return value;
    }
    return std::nullopt;
}

std::string Response::description() const {
    const std::string where = url ? withoutQuery(*url) : std::string("(null)");
    if (!isHTTP) return "<URLResponse> { URL: " + where + " }";
    return "<HTTPURLResponse> { URL: " + where + " } { Status Code: " + std::to_string(statusCode) + " }";
}

// ---- the shared client ---------------------------------------------------------------------------

struct URLSession::Shared {
    CURLSH* share = nullptr;
    // One lock per kind of shared data, as libcurl asks for them.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Shared() {
        static std::once_flag globalInit;
        std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared() { curl_share_cleanup(share); }
};

URLSession& URLSession::shared() {
    // Never destroyed: callers on other threads may still be sending while the process ends.
    static URLSession* session = new URLSession();
    return *session;
}

URLSession::URLSession() : shared_(std::make_unique<Shared>()) {}
URLSession::~URLSession() = default;

std::string URLSession::caBundlePath() { return fnd::systemTrustStorePath(); }

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Transfer {
    std::size_t bodyLimit = 0;
    bool bodyTooLarge = false;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The status of the last reply head that began, and whether that head ended (its empty line).
    long status = 0;
    bool headComplete = false;
    int fileFd = -1;
    SteadyClock::time_point lastActivity = SteadyClock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    const std::size_t n = size * count;
    t.lastActivity = SteadyClock::now();
    if (n > t.bodyLimit - std::min(t.bodyLimit, t.body.size())) {
        t.bodyTooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    const std::size_t n = size * count;
    t.lastActivity = SteadyClock::now();
    const std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
        t.headers.clear();  // a new reply (after a redirect or an interim reply)
        t.body.clear();
        t.status = 0;
        t.headComplete = false;
        // "HTTP/1.1 199 Reason": the three digits after the first space.
        if (const auto space = line.find(' '); space != std::string_view::npos && space + 4 <= line.size()) {
            const std::string_view digits = line.substr(space + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                t.status = std::stol(std::string(digits));
            }
        }
    } else if (line == "\r\n" || line == "\n") {
        t.headComplete = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        t.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                               std::string(trimmed(line.substr(colon + 1))));
    }
    return n;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userData) {
    auto& t = *static_cast<Transfer*>(userData);
    t.lastActivity = SteadyClock::now();
    while (true) {
        const ssize_t n = ::read(t.fileFd, buffer, size * count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

int onSeek(void* userData, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(userData);
    return ::lseek(t.fileFd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

int onProgress(void* userData, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto& t = *static_cast<Transfer*>(userData);
    if (dlnow != t.lastDown || ulnow != t.lastUp) {
        t.lastDown = dlnow;
        t.lastUp = ulnow;
        t.lastActivity = SteadyClock::now();
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Reply URLSession::send(const Request& request, std::stop_token stop, std::size_t bodyLimit) {
    const std::string failingURL = withoutQuery(request.url);
    const std::string scheme = schemeOf(request.url);
    if (scheme.empty()) throw URLError(codes::badURL, failingURL);
    if (scheme != "http" && scheme != "https") throw URLError(codes::unsupportedURL, failingURL);
    if (stop.stop_requested()) throw URLError(codes::cancelled, failingURL);

    Transfer transfer;
    transfer.bodyLimit = bodyLimit;

    // A file body is opened without following a link and without blocking, and must be a regular
    // file: root sends it to the network.
    fnd::FileDescriptor file;
    curl_off_t fileSize = 0;
    if (const auto* fileBody = std::get_if<FileBody>(&request.body)) {
        file = fnd::FileDescriptor(::open(fileBody->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        if (!file.valid()) {
            throw URLError(errno == ENOENT ? codes::fileDoesNotExist : codes::noPermissionsToReadFile, failingURL);
        }
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            throw URLError(codes::noPermissionsToReadFile, failingURL);
        }
        fileSize = st.st_size;
        transfer.fileFd = file.get();
    }

    const std::string method = request.method.empty() ? "GET" : request.method;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw URLError(codes::unknown, failingURL);
    CURL* h = easy.get();

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaximumRedirects);
    // Credentials set by the caller go to the first host only.
    curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    const std::string caBundle = caBundlePath();
    curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.timeout.count())));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    bool hasBody = false;
    const auto* bytes = std::get_if<std::string>(&request.body);
    // A method that carries a body says so even when it has none (servers may ask for a length).
    static const std::string kNoBytes;
    if (bytes == nullptr && !file.valid() && (method == "POST" || method == "PUT" || method == "PATCH")) {
        bytes = &kNoBytes;
    }
    if (bytes != nullptr) {
        hasBody = true;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data());
    } else if (file.valid()) {
        hasBody = true;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, fileSize);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, &transfer);
    }
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hasBody ? method != "POST" : method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (lowerCased(name) == "content-type") hasContentType = true;
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // libcurl's own additions that the caller did not ask for.
    if (hasBody && !hasContentType) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headerList(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    curl_multi_add_handle(multi.get(), h);
    std::stop_callback onStop(stop, [&] { curl_multi_wakeup(multi.get()); });

    const auto idleLimit = std::max<std::chrono::milliseconds>(request.timeout, std::chrono::milliseconds(1));
    long abortedWith = 0;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            abortedWith = codes::unknown;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        if (stop.stop_requested()) {
            abortedWith = codes::cancelled;
            break;
        }
        const auto idle = SteadyClock::now() - transfer.lastActivity;
        if (idle >= idleLimit) {
            abortedWith = codes::timedOut;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit - idle);
        const int waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 1000));
        curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);

    if (abortedWith != 0) throw URLError(abortedWith, failingURL);
    // An informational reply (other than 100 and 101, which libcurl handles itself) is interim:
    // libcurl reads on for the final one and fails on what follows instead. When none follows, the
    // informational reply is the reply, and the caller fails it as any status outside 200-299.
    const bool informationalOnly =
        result != CURLE_OK && transfer.headComplete && transfer.status >= 102 && transfer.status <= 199;
    if (result != CURLE_OK && !informationalOnly) {
        if (transfer.bodyTooLarge) throw URLError(codes::dataLengthExceedsMaximum, failingURL);
        throw URLError(codeForCurlResult(result), failingURL);
    }

    Reply reply;
    long status = transfer.status;
    if (!informationalOnly) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    reply.response.url = effective != nullptr ? std::string(effective) : request.url;
    reply.response.statusCode = status;
    reply.response.headers = std::move(transfer.headers);
    reply.body = std::move(transfer.body);
    return reply;
}

}  // namespace tarvelon::platform::url_session
