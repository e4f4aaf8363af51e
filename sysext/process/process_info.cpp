#include "sysext/process/process_info.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace tarvelon::sysext {

namespace {

class SystemProcessInfoSource : public ProcessInfoSource {
public:
    std::optional<std::string> executablePath(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        char buffer[4096] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
        if (length < 1) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(length));
    }

    std::optional<pid_t> parentPid(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) return std::nullopt;
        // The command name in parentheses may hold blanks and ")"; the fields follow the last ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (!(fields >> state >> ppid)) return std::nullopt;
        return static_cast<pid_t>(ppid);
    }
};

std::shared_ptr<const ProcessInfoSource>& installed() {
    static std::shared_ptr<const ProcessInfoSource> source;
    return source;
}

}  // namespace

std::shared_ptr<const ProcessInfoSource> processInfoSource() {
    static const auto system = std::make_shared<const SystemProcessInfoSource>();
    auto source = std::atomic_load(&installed());
    return source ? source : system;
}

void setProcessInfoSource(std::shared_ptr<const ProcessInfoSource> source) {
    std::atomic_store(&installed(), std::move(source));
}

}  // namespace tarvelon::sysext
