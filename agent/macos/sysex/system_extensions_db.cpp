#include "agent/macos/sysex/system_extensions_db.h"

#include <fcntl.h>

#include "platform/foundation/property_list.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/file/io.h"
#include "vlib/log/log.h"

namespace tarvelon::agent::sysex {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;

SystemExtensionsInventory EnumerateSystemExtensionsPlist() {
    SystemExtensionsInventory inventory;
    const std::string path = fnd::rootedPath("/Library/SystemExtensions/db.plist");
    // No link is followed and a FIFO cannot hold the open: the agent runs as root.
    auto file = vlib::file::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!file) {
        if (!file.error().is(gostd::ErrorKind::notExist)) inventory.err = file.error();
        return inventory;
    }
    auto info = vlib::file::StatOpenFile(*file);
    if (!info) {
        inventory.err = gostd::Errorf("unable to read %s: %w", path, info.error());
        return inventory;
    }
    if (!info->isRegular()) {
        inventory.err = gostd::Errorf("unable to read %s: %s", path, "not a regular file");
        return inventory;
    }

    vlib::log::Tracef("reading %s", path);
    std::string bytes;
    vlib::file::DescriptorReader reader(file->fd(), path);
    char buffer[64 * 1024];
    while (static_cast<std::int64_t>(bytes.size()) < kSystemExtensionsDatabaseLimit) {
        const std::size_t wanted = std::min<std::size_t>(sizeof buffer, kSystemExtensionsDatabaseLimit - bytes.size());
        auto read = reader.Read(buffer, wanted);
        if (!read) {
            inventory.err = gostd::Errorf("unable to read %s: %w", path, read.error());
            return inventory;
        }
        if (*read == 0) break;
        bytes.append(buffer, *read);
    }
    file->close();

    try {
        SystemExtensionList list = fnd::decodePropertyList<SystemExtensionList>(bytes);
        inventory.policies = std::move(list.ExtensionPolicies);
        inventory.extensions = std::move(list.SystemExtensions);
        inventory.developerMode = list.DeveloperMode;
    } catch (const fnd::DecodingError& error) {
        inventory.err = gostd::Error(error.what());
    }
    return inventory;
}

}  // namespace tarvelon::agent::sysex
