#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarvelon::app {

// "MMM dd HH:mm:ss" of the moment in local time, with English month names whatever the locale.
std::string timestampText(std::time_t moment);

// Writes "<timestamp> <text>" and a line feed to standard output.
void printWithTimestamp(std::string_view text);

}  // namespace tarvelon::app
