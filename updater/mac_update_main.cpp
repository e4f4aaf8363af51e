// TarvelonMacUpdate: the update helper. `update` checks the update server and installs a newer
// application bundle; `postinstall` (run by the previous helper from the new bundle) installs and
// starts the services.

#include <cstdio>
#include <string>
#include <vector>

#include "updater/mac_update.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tarvelon::updater::macUpdateMain(arguments, stderr);
}
