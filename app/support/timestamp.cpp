#include "app/support/timestamp.h"

#include <locale.h>

#include <cstdio>

namespace tarvelon::app {

std::string timestampText(std::time_t moment) {
    std::tm local{};
    ::localtime_r(&moment, &local);
    char buffer[64];
    // A fresh C locale each time: the month name never follows the user's language.
    const locale_t posix = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::size_t length = posix != static_cast<locale_t>(nullptr)
                                   ? ::strftime_l(buffer, sizeof buffer, "%b %d %H:%M:%S", &local, posix)
                                   : std::strftime(buffer, sizeof buffer, "%b %d %H:%M:%S", &local);
    if (posix != static_cast<locale_t>(nullptr)) ::freelocale(posix);
    return std::string(buffer, length);
}

void printWithTimestamp(std::string_view text) {
    const std::string line = timestampText(std::time(nullptr)) + " " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tarvelon::app
