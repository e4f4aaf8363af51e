// Stand-in for macOS's `profiles`: answers as a Mac that no management server enrols. `profiles
// list ...` reports that no configuration profile is installed; `profiles status -type
// enrollment` reports no enrolment, neither automatic nor by the user.

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "list") {
        std::puts("There are no configuration profiles installed in the system domain");
        return 0;
    }
    if (argc == 4 && std::string_view(argv[1]) == "status" && std::string_view(argv[2]) == "-type" &&
        std::string_view(argv[3]) == "enrollment") {
        std::puts("Enrolled via DEP: No\nMDM enrollment: No");
        return 0;
    }
    std::fputs("usage: profiles list [-all] [-verbose] | profiles status -type enrollment\n", stderr);
    return 1;
}
