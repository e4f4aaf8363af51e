#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/coding.h"

namespace tarvelon::platform::foundation {

// A URL held as its exact absolute text, which is what crosses files and processes: two URLs are
// equal only when their texts are. File URLs are "file://" + the percent-encoded path (a space
// becomes "%20"); a directory URL ends in "/".
class URL {
public:
    // None when the text is empty, holds characters that a URL cannot (spaces, controls, bad
    // percent escapes), has no scheme, or is not an absolute URI by RFC 3986's grammar (a bracketed
    // host that is no IPv6 or future literal, a port that is not digits, brackets outside the host).
    static std::optional<URL> parse(std::string_view text);
    static URL fileURL(std::string_view absolutePath, bool isDirectory = false);

    const std::string& absoluteString() const { return text_; }
    const std::string& description() const { return text_; }
    std::string scheme() const;
    bool isFileURL() const { return scheme() == "file"; }
    bool hasDirectoryPath() const;

    // The decoded path without a trailing slash (except for "/"). For file URLs this is the file
    // system path.
    std::string path() const;
    std::string lastPathComponent() const;
    // Text after the last "." of the last path component, or empty.
    std::string pathExtension() const;
    URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
    URL deletingLastPathComponent() const;

    friend bool operator==(const URL&, const URL&) = default;

private:
    explicit URL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

std::string percentEncodePath(std::string_view path);
// None when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text);

// Last path component and its extension of a plain path, shared by every path helper.
std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);

template <>
struct Codable<URL> {
    static URL decode(const Decoder& d);
    static Value encode(const URL& url) { return Value(url.absoluteString()); }
};

}  // namespace tarvelon::platform::foundation

template <>
struct std::hash<tarvelon::platform::foundation::URL> {
    std::size_t operator()(const tarvelon::platform::foundation::URL& url) const noexcept {
        return std::hash<std::string>{}(url.absoluteString());
    }
};
