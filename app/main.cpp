// The application executable: the setup front end when started without arguments, otherwise the
// administrator's command-line tool (and, through `daemonctl run`, the launch daemon).

#include "app/cli/command_line.h"
#include "app/cli/wizard.h"
#include "app/support/process_exit.h"
#include "platform/oslog/logger.h"

int main(int argc, char** argv) {
    tarvelon::platform::oslog::setDefaultSubsystem("com.tarvelon.app");
    if (argc < 2) tarvelon::app::runWithoutArguments();
    tarvelon::app::endProcess(tarvelon::app::runCommandLine(argc, argv));
}
