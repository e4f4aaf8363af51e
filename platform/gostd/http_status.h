#pragma once

#include <string>
#include <string_view>

namespace tarvelon::platform::gostd {

// Go's http.StatusText: the reason phrase Go uses for a status code ("Request Entity Too Large" for
// 413), or "" for a code it does not know.
std::string_view StatusText(int code);

// "<code> <reason phrase>", as Go's status failures print it ("413 Request Entity Too Large").
std::string statusLine(int code);

}  // namespace tarvelon::platform::gostd
