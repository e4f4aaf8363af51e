#include "app/cli/wizard.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app/support/process_exit.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_system.h"
#include "platform/oslog/logger.h"
#include "platform/workspace/workspace.h"

namespace tarvelon::app {

namespace fnd = tarvelon::platform::foundation;

namespace {

const platform::oslog::Logger& permissionsLogger() {
    static const platform::oslog::Logger logger(fnd::Bundle::main().bundleIdentifier().value_or(""),
                                                "daemon-permissions");
    return logger;
}

}  // namespace

void launchWizard() {
    const std::string path = fnd::Bundle::main().contentsPath("MacOS/Wizard.app");
    if (!fnd::fileExists(path)) throw WizardError::notFound();
    try {
        platform::workspace::openApplication(path);
    } catch (const std::exception& error) {
        throw WizardError::launchFailed(error.what());
    }
}

void runWizardCommand() {
    std::puts("Starting run command");
    std::fflush(stdout);
    launchWizard();
}

void runWithoutArguments() {
    std::thread([] {
        std::puts("Starting run command");
        std::fflush(stdout);
        try {
            launchWizard();
        } catch (const std::exception& error) {
            permissionsLogger().error("Could not run Tarvelon Wizard:%@", error.what());
            try {
                platform::workspace::openURL(kMakerWebAddress);
            } catch (const std::exception&) {
                // Whether the page opens is not examined.
            }
        }
        endProcess(0);
    }).detach();
    // The main thread only waits; the task ends the process.
    for (;;) ::pause();
}

}  // namespace tarvelon::app
