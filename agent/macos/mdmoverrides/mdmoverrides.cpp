#include "agent/macos/mdmoverrides/mdmoverrides.h"

#include <fcntl.h>

#include "agent/macos/plist/plist.h"
#include "platform/foundation/value.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"

namespace tarvelon::agent::mdmoverrides {

namespace fnd = platform::foundation;
namespace file = vlib::file;

gostd::Result<MDMOverrides> GetEntriesForFile(const std::string& path) {
    if (auto examined = file::Stat(path); !examined) return gostd::Unexpected(examined.error());
    std::string bytes;
    {
        auto opened = file::Open(path, O_RDONLY | O_NONBLOCK, 0);
        if (!opened) return gostd::Unexpected(gostd::Errorf("failed to read file %s: %w", path, opened.error()));
        auto read = plist::readUpTo(*opened, plist::kMaxPlistBytes);
        if (!read) return gostd::Unexpected(gostd::Errorf("failed to read file %s: %w", path, read.error()));
        bytes = std::move(*read);
    }
    auto tree = plist::decodeDictionary(bytes);
    if (!tree) return gostd::Unexpected(gostd::Errorf("failed to decode plist: %w", tree.error()));

    MDMOverrides overrides;
    for (const char* identifier : kBundleIdentifiers) {
        const fnd::Value* value = tree->find(identifier);
        if (!value) continue;
        auto& entries = overrides.Data[identifier];
        if (value->isObject()) {
            for (const auto& [service, entry] : value->asObject()) entries.push_back(plist::toJSON(entry));
        } else if (value->isArray()) {
            for (const auto& entry : value->asArray()) entries.push_back(plist::toJSON(entry));
        } else {
            entries.push_back(plist::toJSON(*value));
        }
    }
    return overrides;
}

}  // namespace tarvelon::agent::mdmoverrides
