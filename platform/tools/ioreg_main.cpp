// Stand-in for macOS's `ioreg`, for the one form the agent uses: `ioreg -a -rd1 -c
// IOPlatformExpertDevice` prints an XML property list holding an array with the platform-expert
// entry, built from the firmware's identity files under "/sys/class/dmi/id" of the tool's root:
//   IOPlatformSerialNumber  product_serial (text)
//   IOPlatformUUID          product_uuid (text, upper case as the platform prints it)
//   manufacturer            sys_vendor (data: the text and one zero byte, as the platform writes it)
//   model                   product_name (data, likewise)
//   board-id                board_name (data, likewise)
// A missing or unreadable file gives an empty value. Any other argument list fails with status 1.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"
#include "platform/tools/tool_root.h"

namespace {

namespace fnd = tarvelon::platform::foundation;
namespace tools = tarvelon::platform::tools;

constexpr std::string_view kIdentityFolder = "/sys/class/dmi/id/";

// The file's first line; empty when it cannot be read.
std::string identity(const std::string& root, std::string_view name) {
    std::string text;
    try {
        text = fnd::readFile(root + std::string(kIdentityFolder) + std::string(name));
    } catch (const std::exception&) {
        return {};
    }
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

fnd::Value dataWithZero(const std::string& text) {
    if (text.empty()) return fnd::Value(fnd::Value::Data{});
    fnd::Value::Data bytes(text.begin(), text.end());
    bytes.push_back(0);
    return fnd::Value(std::move(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const std::vector<std::string_view> expected = {"-a", "-rd1", "-c", "IOPlatformExpertDevice"};
    if (args != expected) {
        std::fputs("usage: ioreg -a -rd1 -c IOPlatformExpertDevice\n", stderr);
        return 1;
    }
    const std::string root = tools::toolRoot("/usr/sbin/ioreg").value_or("");
    std::string uuid = identity(root, "product_uuid");
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    fnd::Value entry = fnd::Value::object();
    entry.set("IOPlatformSerialNumber", identity(root, "product_serial"));
    entry.set("IOPlatformUUID", uuid);
    entry.set("manufacturer", dataWithZero(identity(root, "sys_vendor")));
    entry.set("model", dataWithZero(identity(root, "product_name")));
    entry.set("board-id", dataWithZero(identity(root, "board_name")));
    fnd::Value list = fnd::Value::array();
    list.asArray().push_back(std::move(entry));
    try {
        const std::string text = fnd::writePropertyList(list, fnd::PropertyListFormat::xml);
        std::fwrite(text.data(), 1, text.size(), stdout);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ioreg: %s\n", error.what());
        return 1;
    }
    return 0;
}
