// Stand-in for macOS's `dscl` on the local directory node ".", answered from the passwd database:
//   dscl . -list /Users UniqueID    one line per user: the name, blanks, the numeric id

#include <pwd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("Usage: dscl . -list /Users UniqueID\n", stderr);
    return 64;
}

int listUserIds() {
    ::setpwent();
    while (const struct passwd* entry = ::getpwent()) {
        std::printf("%-24s %ld\n", entry->pw_name, static_cast<long>(entry->pw_uid));
    }
    ::endpwent();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments == std::vector<std::string>{".", "-list", "/Users", "UniqueID"}) return listUserIds();
    return usage();
}
