#include "common/reporting/call_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cinttypes>
#include <cstdio>

namespace tarvelon::common {

namespace {

std::string_view baseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string formatLine(int index, std::string_view image, std::uintptr_t address, std::string_view symbol,
                       std::uintptr_t offset) {
    std::array<char, 64> head{};
    std::snprintf(head.data(), head.size(), "%-4d", index);
    std::array<char, 64> tail{};
    std::snprintf(tail.data(), tail.size(), " 0x%016" PRIxPTR " ", address);
    std::string line(head.data());
    line += image.empty() ? std::string_view("???") : image;
    line += tail.data();
    line += symbol;
    line += " + " + std::to_string(offset);
    return line;
}

std::string hex(std::uintptr_t value) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "0x%" PRIxPTR, value);
    return buffer.data();
}

}  // namespace

std::vector<std::string> callStackSymbols() {
    void* const caller = __builtin_return_address(0);
    std::array<void*, 128> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    // The caller's frame comes first. Frames before it are this function's own, and those of
    // whatever intercepts backtrace() (the sanitizers do).
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[static_cast<std::size_t>(i)] == caller) {
            first = i;
            break;
        }
    }
    std::vector<std::string> lines;
    if (count <= first) return lines;
    lines.reserve(static_cast<std::size_t>(count - first));
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]);
        Dl_info info{};
        const int index = i - first;
        if (::dladdr(frames[static_cast<std::size_t>(i)], &info) == 0 || info.dli_fbase == nullptr) {
            lines.push_back(formatLine(index, "???", address, "0x0", address));
            continue;
        }
        const std::string_view image = info.dli_fname != nullptr ? baseName(info.dli_fname) : std::string_view();
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            lines.push_back(formatLine(index, image, address, info.dli_sname, address - start));
        } else {
            lines.push_back(formatLine(index, image, address, hex(base), address - base));
        }
    }
    return lines;
}

std::string fileID(std::string_view sourcePath) {
    std::string_view path = sourcePath;
#ifdef TARVELON_SOURCE_DIR
    constexpr std::string_view root = TARVELON_SOURCE_DIR "/";
    if (path.substr(0, root.size()) == root) path.remove_prefix(root.size());
#endif
    // A build folder inside the tree names sources relative to itself ("../../common/x.cpp").
    while (path.substr(0, 3) == "../") path.remove_prefix(3);
    const std::string_view name = baseName(path);
    if (name.size() == path.size()) return std::string(name);
    std::string_view module;
    if (path.front() == '/') {
        // Outside the tree: the folder that holds the file names its module.
        const std::string_view folder = path.substr(0, path.size() - name.size() - 1);
        module = baseName(folder);
    } else {
        module = path.substr(0, path.find('/'));
    }
    if (module.empty()) return std::string(name);
    return std::string(module) + "/" + std::string(name);
}

}  // namespace tarvelon::common
