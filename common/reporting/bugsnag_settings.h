#pragma once

#include <string>
#include <tuple>

#include "platform/foundation/coding.h"
#include "platform/foundation/url.h"

namespace tarvelon::common {

// Where error reports go and how they name their sender. The values are the maker's: no API key is
// built into the code. An installation carries them in the property list
// <support directory>/ErrorReporting.plist (keys "NotifyURL", "APIKey", "NotifierName",
// "NotifierURL"; each optional). Without an API key the reporter logs once and sends nothing.
struct BugsnagSettings {
    // The service's notify endpoint; its path is "/".
    std::string notifyURL = "https://notify.bugsnag.com/";
    // The service's project API key (32 lower-case hexadecimal digits); empty: not configured.
    std::string apiKey;
    // The notifier's display name: the product word first, "Bugsnag Notifier" last.
    std::string notifierName = "Tarvelon Bugsnag Notifier";
    // The maker's web address.
    std::string notifierURL = "https://www.tarvelon.com";
    std::string notifierVersion = "0.0.2";

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        return std::tuple{defaulted("NotifyURL", &BugsnagSettings::notifyURL),
                          defaulted("APIKey", &BugsnagSettings::apiKey),
                          defaulted("NotifierName", &BugsnagSettings::notifierName),
                          defaulted("NotifierURL", &BugsnagSettings::notifierURL)};
    }

    // The key goes into a request header: only a key of the service's form (hexadecimal digits)
    // counts, so that no other text (a line break, a further header) is ever sent.
    bool hasWellFormedAPIKey() const;
    bool isConfigured() const { return hasWellFormedAPIKey(); }

    static platform::foundation::URL fileURL();
    // The installed settings; the defaults (not configured) when the file does not exist. Throws
    // FileError when it cannot be read and DecodingError when it does not decode.
    static BugsnagSettings read();
};

}  // namespace tarvelon::common
