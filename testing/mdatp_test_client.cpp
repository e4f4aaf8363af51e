// A stand-in for Microsoft Defender's command-line client in tests. Installed (copied) anywhere, it
// answers from the fixture beside it, "<its own path>.fixture.json":
//
//     {"health --output json": {"output": "{...}", "status": 0}, ...}
//
// keyed by its arguments joined by blanks: the output goes to standard output and the status is
// its exit status. An argument list the fixture does not name fails with status 2. Every run
// appends its arguments as one line to "<its own path>.calls", so tests can tell whether it ran.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 70;
    const std::string path(self, static_cast<std::size_t>(length));

    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) arguments += ' ';
        arguments += argv[i];
    }
    const int calls = ::open((path + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (calls >= 0) {
        const std::string line = arguments + "\n";
        [[maybe_unused]] const auto written = ::write(calls, line.data(), line.size());
        ::close(calls);
    }

    std::ifstream input(path + ".fixture.json");
    std::stringstream text;
    text << input.rdbuf();
    const auto fixture = nlohmann::json::parse(text.str(), nullptr, false);
    if (!fixture.is_object() || !fixture.contains(arguments)) {
        std::fprintf(stderr, "no answer for: %s\n", arguments.c_str());
        return 2;
    }
    const auto& answer = fixture.at(arguments);
    const std::string output = answer.value("output", "");
    std::fwrite(output.data(), 1, output.size(), stdout);
    return answer.value("status", 0);
}
