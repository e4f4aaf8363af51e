#pragma once

// The User-Agent of every request the agent side sends: "<product>/<version> (<platform>; amd64)".
// "unset", "unset" and "darwin" until an executable calls `Initialize` at start; the agent service
// later replaces the platform text with the host's operating-system description. Any thread may
// read it while another sets it.

#include <string>
#include <string_view>

namespace tarvelon::vlib::useragent {

void Initialize(std::string_view product, std::string_view version, std::string_view platform);
std::string Get();

}  // namespace tarvelon::vlib::useragent
