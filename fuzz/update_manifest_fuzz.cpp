// The application-bundle manifest comes from the update server. Whatever an answer holds, reading,
// checking and comparing it must end with a result, and a valid manifest names a URL that parses.

#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "updater/auth_url.h"
#include "updater/manifests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace manifests = tarvelon::updater::manifests;
    const auto bytes = tarvelon::fuzz::bytesOf(data, size);
    auto manifest = manifests::parseManifestResponse(bytes);
    if (manifest) {
        if (manifest->Validate() && !tarvelon::updater::ParsedURL::parse(manifest->URL)) std::abort();
        const int order = manifests::CompareVersionStrings(manifest->Version, "0.14.182");
        if (order != -manifests::CompareVersionStrings("0.14.182", manifest->Version)) std::abort();
        (void)tarvelon::updater::createAuthURL(manifest->URL, 7, "key");
    }
    (void)tarvelon::updater::createAuthURL(std::string(bytes), 7, "key", {"manifest.json"});
    return 0;
}
