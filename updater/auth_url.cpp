#include "updater/auth_url.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "vlib/file/clean_path.h"

namespace tarvelon::updater {

namespace gostd = platform::gostd;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> queryUnescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Percent escapes must be complete and hexadecimal.
std::optional<gostd::Error> checkEscapes(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
            const std::string_view bad = text.substr(i, std::min<std::size_t>(3, text.size() - i));
            return gostd::Error("invalid URL escape \"" + std::string(bad) + "\"");
        }
        i += 2;
    }
    return std::nullopt;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string cleanPath(const std::string& path) { return vlib::file::cleanPath(path); }

// Go's path.Join.
std::string joinPath(const std::vector<std::string>& elements) {
    std::string joined;
    for (const auto& element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined += "/";
        joined += element;
    }
    return joined.empty() ? "" : cleanPath(joined);
}

}  // namespace

gostd::Result<ParsedURL> ParsedURL::parse(std::string_view text) {
    const auto fail = [&](const std::string& cause) {
        return gostd::Unexpected(gostd::Error("parse \"" + std::string(text) + "\": " + cause));
    };
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
    }
    ParsedURL url;
    std::string_view rest = text;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.hasFragment = true;
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    // Scheme: a letter, then letters, digits, "+", "-", "."; ended by ":".
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
        if (c == ':') {
            if (i == 0) return fail("missing protocol scheme");
            url.scheme = lowerCase(std::string(rest.substr(0, i)));
            rest = rest.substr(i + 1);
        }
        break;
    }
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        url.hasQuery = true;
        url.rawQuery = std::string(rest.substr(mark + 1));
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        url.hasAuthority = true;
        url.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        std::string hostPort = url.authority;
        if (const auto at = hostPort.rfind('@'); at != std::string::npos) hostPort = hostPort.substr(at + 1);
        std::string port;
        if (hostPort.starts_with("[")) {
            const auto close = hostPort.find(']');
            if (close == std::string::npos) return fail("missing ']' in host");
            url.host = hostPort.substr(1, close - 1);
            const std::string after = hostPort.substr(close + 1);
            if (!after.empty() && after.front() != ':') return fail("invalid port \"" + after + "\" after host");
            port = after;
        } else {
            const auto colon = hostPort.rfind(':');
            url.host = hostPort.substr(0, colon);
            if (colon != std::string::npos) port = hostPort.substr(colon);
        }
        if (!port.empty() &&
            !std::all_of(port.begin() + 1, port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return fail("invalid port \"" + port + "\" after host");
        if (url.host.find_first_of(" <>\"{}|\\^`") != std::string::npos)
            return fail("invalid character \" \" in host name");
        if (auto bad = checkEscapes(url.host)) return fail(bad->text());
        url.host = lowerCase(url.host);
    } else if (url.scheme.empty() && rest.find(':') != std::string_view::npos && rest.find(':') < rest.find('/')) {
        return fail("first path segment in URL cannot contain colon");
    }
    if (auto bad = checkEscapes(rest)) return fail(bad->text());
    url.path = std::string(rest);
    return url;
}

std::string ParsedURL::String() const {
    std::string out;
    if (!scheme.empty()) out += scheme + ":";
    if (hasAuthority) out += "//" + authority;
    if (hasAuthority && !path.empty() && path.front() != '/') out += "/";
    out += path;
    if (hasQuery && !(rawQuery.empty())) out += "?" + rawQuery;
    if (hasFragment) out += "#" + fragment;
    return out;
}

std::string queryEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

gostd::Result<std::string> createAuthURL(const std::string& baseURL, std::uint32_t agentId, const std::string& apiKey,
                                         const std::vector<std::string>& elements) {
    auto parsed = ParsedURL::parse(baseURL);
    if (!parsed) return gostd::Unexpected(parsed.error());
    ParsedURL url = std::move(*parsed);
    if (!elements.empty()) {
        std::vector<std::string> all{url.path};
        all.insert(all.end(), elements.begin(), elements.end());
        url.path = joinPath(all);
    }
    if (agentId != 0 && !apiKey.empty()) {
        // Go's url.Values: pairs that do not decode are dropped; keys sorted, values in order.
        std::map<std::string, std::vector<std::string>> values;
        std::size_t start = 0;
        const std::string& query = url.rawQuery;
        while (url.hasQuery && start <= query.size()) {
            const std::size_t end = std::min(query.find('&', start), query.size());
            const std::string pair = query.substr(start, end - start);
            start = end + 1;
            if (pair.empty() || pair.find(';') != std::string::npos) continue;
            const auto equals = pair.find('=');
            auto key = queryUnescape(pair.substr(0, equals));
            auto value = queryUnescape(equals == std::string::npos ? "" : pair.substr(equals + 1));
            if (!key || !value) continue;
            values[*key].push_back(*value);
        }
        values["auth"].push_back(std::to_string(agentId) + ":" + apiKey);
        std::string encoded;
        for (const auto& [key, list] : values) {
            for (const auto& value : list) {
                if (!encoded.empty()) encoded += "&";
                encoded += queryEscape(key) + "=" + queryEscape(value);
            }
        }
        url.rawQuery = encoded;
        url.hasQuery = true;
    }
    return url.String();
}

}  // namespace tarvelon::updater
