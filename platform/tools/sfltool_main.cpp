// Stand-in for macOS's `sfltool`: `sfltool dumpbtm` reports the background-task database, which
// Linux does not keep, so the report holds no user records.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "dumpbtm") != 0) {
        std::fputs("Usage: sfltool dumpbtm\n", stderr);
        return 64;
    }
    std::fputs("========================\n", stdout);
    return 0;
}
