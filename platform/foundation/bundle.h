#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/url.h"
#include "platform/foundation/value.h"

namespace tarvelon::platform::foundation {

// A bundle folder in the platform's layout: "<bundle>/Contents/Info.plist" describes it and
// "<bundle>/Contents/MacOS/<CFBundleExecutable>" is its executable. Application, system-extension
// and XPC-service bundles all take this form.
class Bundle {
public:
    // Reads Contents/Info.plist once, here. A missing or unreadable Info.plist leaves the info
    // dictionary empty, as the platform's bundle does: callers then find no keys.
    explicit Bundle(std::string path);

    // The bundle of the running executable (found through /proc/self/exe), built on first use.
    static const Bundle& main();
    // The bundle an executable belongs to: three levels up from "<bundle>/Contents/MacOS/<name>";
    // a bare executable outside that layout belongs to its own folder.
    static Bundle forExecutable(const std::string& executablePath);

    const std::string& bundlePath() const { return path_; }
    URL bundleURL() const { return URL::fileURL(path_, true); }
    // "<bundle>/Contents/<relative>", or "<bundle>/Contents" for an empty relative path.
    std::string contentsPath(std::string_view relative = {}) const;

    // The Info.plist as a tree: always an object, empty when there was none to read.
    const Value& infoDictionary() const { return info_; }
    const Value* objectForInfoDictionaryKey(std::string_view key) const { return info_.find(key); }
    // CFBundleIdentifier, when it is a text.
    std::optional<std::string> bundleIdentifier() const;
    // CFBundleShortVersionString ("1.2.3"), when it is a text.
    std::optional<std::string> shortVersion() const;
    // Contents/MacOS/<CFBundleExecutable>, when the key holds a text.
    std::optional<std::string> executablePath() const;

private:
    std::string path_;
    Value info_ = Value::object();
};

}  // namespace tarvelon::platform::foundation
