#pragma once

// The application-bundle manifest that the update helper fetches from the update server: the
// record, its validation, the pinned fetch and the ordering of version strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/file/json/encoding.h"
#include "vlib/http/client.h"

namespace tarvelon::updater::manifests {

namespace gostd = platform::gostd;

struct Manifest {
    std::string Version;
    std::string URL;
    std::string SHA256Checksum;
    bool VerifySignatures = false;

    static constexpr auto jsonFields() {
        return vlib::json::fields(&Manifest::Version, "version", &Manifest::URL, "url", &Manifest::SHA256Checksum,
                                  "sha256_checksum", &Manifest::VerifySignatures, "verify_signatures");
    }

    // The checks in their order; the version is not looked at.
    gostd::Result<void> Validate() const;

    bool VersionEquals(std::string_view other) const;
    bool VersionGreaterThan(std::string_view other) const;
    bool VersionLessThan(std::string_view other) const;
};

// "Forbidden": the update server (or the redirect's target) answered 403.
const gostd::Error& ErrForbidden();

// The HTTP clients of a fetch: the pinned one for the manifest URL and the verified, unpinned one
// for a redirect's target. Tests replace them.
struct FetchClients {
    vlib::http::Client pinned;
    vlib::http::Client redirect;
};
// The production clients: the pinned dial without the fallback resolver and redirects left
// alone; the redirect client follows redirects but speaks https only.
FetchClients defaultFetchClients();

// Fetches and decodes the manifest. One redirect answer of the first request is followed, to an
// https target only. A 403 wraps `ErrForbidden()`.
gostd::Result<Manifest> FetchPortalManifest(const std::string& url);
gostd::Result<Manifest> FetchPortalManifest(const std::string& url, const FetchClients& clients);

// Decodes at most 32 KiB of a manifest answer (longer bodies are cut before decoding).
gostd::Result<Manifest> parseManifestResponse(std::string_view body);

// "unable to GET <url>: <status> <reason>"; 403 wraps `ErrForbidden()`.
gostd::Error manifestHTTPError(const std::string& method, const std::string& url, int status);

// The manifest URL with the key of its `auth` parameter shown as "[REDACTED]".
std::string maskedURL(const std::string& url);

struct versionComponent {
    std::uint32_t version = 0;
    std::string tag;
};

std::vector<versionComponent> parseVersionComponents(std::string_view version);
int compareVersionComponents(const std::vector<versionComponent>& left, const std::vector<versionComponent>& right);
// -1, 0 or 1.
int CompareVersionStrings(std::string_view left, std::string_view right);

}  // namespace tarvelon::updater::manifests
