#pragma once

// URLs of the update server: the base URL with further path elements and the agent's credentials
// in the query parameter `auth`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::updater {

// A URL split as the agent side needs it. `parse` refuses what Go's url.Parse refuses that can
// matter here: control characters, bad percent escapes, a missing scheme before ":", a bad port.
struct ParsedURL {
    std::string scheme;     // lower-cased; empty for a relative reference
    std::string authority;  // userinfo@host:port, without "//"
    bool hasAuthority = false;
    std::string host;  // without port and brackets, lower-cased
    std::string path;  // as written (escaped)
    std::string rawQuery;
    bool hasQuery = false;
    std::string fragment;
    bool hasFragment = false;

    static platform::gostd::Result<ParsedURL> parse(std::string_view text);
    std::string String() const;
};

// Go's url.QueryEscape and url.QueryUnescape (invalid escapes: none).
std::string queryEscape(std::string_view text);

// The base URL with each element appended by a path join and, when the agent is registered (id
// not 0 and a key), `auth` = "<id>:<key>" added to the query, re-encoded with the keys sorted.
platform::gostd::Result<std::string> createAuthURL(const std::string& baseURL, std::uint32_t agentId,
                                                   const std::string& apiKey,
                                                   const std::vector<std::string>& elements = {});

}  // namespace tarvelon::updater
