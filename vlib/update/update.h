#pragma once

// The client side of the update protocol with the portal: `Check` asks which service packages this
// host should install given the versions it runs, `Confirm` reports the versions now in place.
//
//   auto offers = update::Check(baseURL + "/updates", agentID, apiKey, {{"agent", "0.14.182"}});
//   if (!offers) log::Error(offers.error().text());   // "unable to check for updates: ..."
//
// Both block the caller: one request of up to 5 minutes, and after an empty or cut-off reply a
// pause of 1 to 5 minutes and one request more.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::vlib::update {

namespace gostd = platform::gostd;

struct PackageOptions;

// One offered package. Every key is left out of the JSON when its field is empty.
struct Manifest {
    std::string Service;
    std::string Version;
    std::string URL;
    // SHA-256 of the package file: 64 hexadecimal digits or standard base64.
    std::string Checksum;

    bool operator==(const Manifest&) const = default;

    // Downloads, verifies, unpacks and applies the package (package.h). With `acceptPresent`, a
    // package file already in place with the expected digest counts as downloaded. None on
    // success, else "unable to perform update: <cause>".
    std::optional<gostd::Error> Apply(bool acceptPresent) const;
    std::optional<gostd::Error> Apply(bool acceptPresent, const PackageOptions& options) const;

    static constexpr auto jsonFields() {
        return json::fields(&Manifest::Service, "service,omitempty", &Manifest::Version, "version,omitempty",
                            &Manifest::URL, "url,omitempty", &Manifest::Checksum, "sha256_checksum,omitempty");
    }
};

// Service name to version text.
using Versions = std::map<std::string, std::string>;

// How the pause before the one resend is taken; tests replace both.
struct RetryPause {
    // Null: the system sleeper.
    context::Sleeper* sleeper = nullptr;
    // Draws the whole seconds added to the minute of waiting, 0 to 240 inclusive. Empty: uniform.
    std::function<int()> drawSeconds;
};

// The manifests offered (empty: no update), or "unable to check for updates: <cause>".
gostd::Result<std::vector<Manifest>> Check(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                           const Versions& versions, const RetryPause& pause = {});

// None when the portal accepted the versions, else "unable to confirm update status: <cause>".
std::optional<gostd::Error> Confirm(const std::string& url, std::uint32_t agentID, const std::string& apiKey,
                                    const Versions& versions, const RetryPause& pause = {});

// "unable to construct request: ..." for a URL that no request can carry (control characters).
std::optional<gostd::Error> unconstructibleURL(const std::string& url);

// Go's url.Values.Encode of name/value pairs: names in ascending byte order, the values of one name
// in the order given, each part query-escaped.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tarvelon::vlib::update
