#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <climits>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"

namespace tarvelon::platform::foundation {

namespace {

std::string trimmingTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

const std::string* textValue(const Value* value) {
    return value != nullptr && value->kind() == Value::Kind::string ? &value->asString() : nullptr;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(trimmingTrailingSlashes(std::move(path))) {
    try {
        Value info = parsePropertyList(readFile(contentsPath("Info.plist")));
        if (info.isObject()) info_ = std::move(info);
    } catch (const std::exception&) {
        // No readable Info.plist: the bundle answers no keys.
    }
}

const Bundle& Bundle::main() {
    static const Bundle bundle = [] {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
        return forExecutable(n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("."));
    }();
    return bundle;
}

Bundle Bundle::forExecutable(const std::string& executablePath) {
    const std::string folder = parentPath(executablePath);
    const std::string contents = parentPath(folder);
    if (lastPathComponent(folder) == "MacOS" && lastPathComponent(contents) == "Contents") {
        return Bundle(parentPath(contents));
    }
    return Bundle(folder);
}

std::string Bundle::contentsPath(std::string_view relative) const {
    std::string out = path_ + "/Contents";
    if (!relative.empty()) {
        out += '/';
        out += relative;
    }
    return out;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    if (const auto* text = textValue(info_.find("CFBundleIdentifier"))) return *text;
    return std::nullopt;
}

std::optional<std::string> Bundle::shortVersion() const {
    if (const auto* text = textValue(info_.find("CFBundleShortVersionString"))) return *text;
    return std::nullopt;
}

std::optional<std::string> Bundle::executablePath() const {
    const auto* name = textValue(info_.find("CFBundleExecutable"));
    // A name that leaves the MacOS folder is no executable of this bundle.
    if (name == nullptr || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
        return std::nullopt;
    }
    return contentsPath("MacOS/" + *name);
}

}  // namespace tarvelon::platform::foundation
