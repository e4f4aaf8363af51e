#include <iostream>
#include <string>
#include <vector>

#include "installer_pane/front_end.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tarvelon::installer_pane::runInstallerPane(arguments, std::cin, std::cout, std::cerr);
}
