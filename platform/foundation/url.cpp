#include "platform/foundation/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace tarvelon::platform::foundation {

namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isPathCharacter(unsigned char c) {
    if (isUnreserved(c)) return true;
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '/':
            return true;
        default:
            return false;
    }
}

bool isURLCharacter(unsigned char c) {
    if (isPathCharacter(c)) return true;
    return c == '?' || c == '#' || c == '[' || c == ']' || c == '%';
}

bool isSubDelimiter(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Every character is one of `allowed` or part of a percent escape (escapes are checked whole
// elsewhere).
template <class Allowed>
bool consistsOf(std::string_view text, Allowed allowed) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '%' && !allowed(c)) return false;
    }
    return true;
}

// pchar / "/" / "?": what a query or a fragment holds (pchar without "/" is a path segment's).
bool isQueryCharacter(unsigned char c) { return isPathCharacter(c) || c == '?'; }

// IP-literal: "[" ( IPv6address / IPvFuture ) "]", the brackets taken off.
bool isIPLiteral(std::string_view inside) {
    if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
        const auto dot = inside.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
        for (const char c : inside.substr(1, dot - 1)) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        }
        for (const char ch : inside.substr(dot + 1)) {
            const auto c = static_cast<unsigned char>(ch);
            if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
        }
        return true;
    }
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

// authority = [ userinfo "@" ] host [ ":" port ]
bool isAuthority(std::string_view authority) {
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        if (!consistsOf(userinfo, [](unsigned char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':'; })) {
            return false;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !isIPLiteral(authority.substr(1, close - 1))) return false;
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        // reg-name (IPv4 addresses are reg-names by their characters)
        if (!consistsOf(authority.substr(0, colon),
                        [](unsigned char c) { return isUnreserved(c) || isSubDelimiter(c); })) {
            return false;
        }
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// scheme ":" hier-part [ "?" query ] [ "#" fragment ], after the scheme and its colon.
bool isWellFormedAfterScheme(std::string_view rest) {
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        if (!consistsOf(rest.substr(hash + 1), isQueryCharacter)) return false;
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        if (!consistsOf(rest.substr(question + 1), isQueryCharacter)) return false;
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!isAuthority(rest.substr(0, slash))) return false;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return consistsOf(rest, isPathCharacter);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Index just after "scheme://authority", or 0 when the text has no authority part.
std::size_t pathStart(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return 0;
    if (text.compare(colon + 1, 2, "//") != 0) return colon + 1;
    const auto slash = text.find('/', colon + 3);
    return slash == std::string::npos ? text.size() : slash;
}

// End of the path: before any query or fragment.
std::size_t pathEnd(const std::string& text, std::size_t start) {
    const auto end = text.find_first_of("?#", start);
    return end == std::string::npos ? text.size() : end;
}

}  // namespace

std::string percentEncodePath(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPathCharacter(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexValue(text[i + 1]);
        const int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    const std::string last = lastPathComponent(path);
    const auto dot = last.rfind('.');
    // A leading dot names a hidden file, not an extension; a trailing dot gives no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
    return last.substr(dot + 1);
}

std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (const char ch : text) {
        if (!isURLCharacter(static_cast<unsigned char>(ch))) return std::nullopt;
    }
    if (!percentDecode(text)) return std::nullopt;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    if (!isWellFormedAfterScheme(text.substr(colon + 1))) return std::nullopt;
    return URL(std::string(text));
}

URL URL::fileURL(std::string_view absolutePath, bool isDirectory) {
    std::string text = "file://" + percentEncodePath(absolutePath);
    if (isDirectory && text.back() != '/') text += '/';
    return URL(std::move(text));
}

std::string URL::scheme() const {
    const auto colon = text_.find(':');
    std::string s = text_.substr(0, colon);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool URL::hasDirectoryPath() const {
    const auto start = pathStart(text_);
    const auto end = pathEnd(text_, start);
    return end > start && text_[end - 1] == '/';
}

std::string URL::path() const {
    const auto start = pathStart(text_);
    const auto end = pathEnd(text_, start);
    std::string decoded = percentDecode(std::string_view(text_).substr(start, end - start)).value_or("");
    while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

std::string URL::lastPathComponent() const { return foundation::lastPathComponent(path()); }

std::string URL::pathExtension() const { return foundation::pathExtension(path()); }

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    const auto start = pathStart(text_);
    const auto end = pathEnd(text_, start);
    std::string text = text_.substr(0, end);
    if (text.size() == start || text.back() != '/') text += '/';
    text += percentEncodePath(component);
    if (isDirectory && text.back() != '/') text += '/';
    text += text_.substr(end);
    return URL(std::move(text));
}

URL URL::deletingLastPathComponent() const {
    const auto start = pathStart(text_);
    const auto end = pathEnd(text_, start);
    std::string pathPart = text_.substr(start, end - start);
    while (pathPart.size() > 1 && pathPart.back() == '/') pathPart.pop_back();
    const auto slash = pathPart.rfind('/');
    pathPart = slash == std::string::npos ? "/" : pathPart.substr(0, slash + 1);
    return URL(text_.substr(0, start) + pathPart + text_.substr(end));
}

URL Codable<URL>::decode(const Decoder& d) {
    const std::string text = d.decode<std::string>();
    auto url = URL::parse(text);
    if (!url) d.fail(DecodingError::Kind::dataCorrupted, "Invalid URL string.");
    return *url;
}

}  // namespace tarvelon::platform::foundation
