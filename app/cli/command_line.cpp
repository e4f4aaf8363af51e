#include "app/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "app/cli/command_errors.h"
#include "app/cli/daemon_control.h"
#include "app/cli/extension_commands.h"
#include "app/cli/status_command.h"
#include "app/cli/wizard.h"
#include "app/daemon/daemon_run.h"

namespace tarvelon::app {

namespace {

using Action = std::function<void()>;

class CommandTree {
public:
    explicit CommandTree(const std::string& programName)
        : root_("Allows installing, uninstalling, and checking on the Tarvelon Agent.", programName) {
        root_.set_help_flag("-h,--help", "Show help information.");
        root_.require_subcommand(0, 1);

        addStatusCommand(&root_);

        CLI::App* daemonctl = group(&root_, "daemonctl", "Manages the Tarvelon daemon.");
        command(daemonctl, "install", "", daemonInstall);
        command(daemonctl, "uninstall", "", daemonUninstall);
        command(daemonctl, "start", "", daemonStart);
        command(daemonctl, "stop", "", daemonStop);
        command(daemonctl, "restart", "", daemonRestart);
        CLI::App* run = command(daemonctl, "run", "", [] { runDaemon(); });
        // The group alone is the daemon, as launchd starts it.
        actions_[daemonctl] = actions_[run];

        CLI::App* extensionctl = group(&root_, "extensionctl", "Manage the Tarvelon system extension.");
        bool& preauthorize = flag();
        CLI::App* install = command(extensionctl, "install", "Installs the Tarvelon system extension.",
                                    [&preauthorize] { runExtensionInstall(preauthorize); });
        install->add_flag("--preauthorize", preauthorize,
                          "If set, preauthorize the network filter after the extension has been approved.");
        addStatusCommand(extensionctl);
        CLI::App* tamper = group(extensionctl, "tamper-protection", "Manages tamper protection");
        command(tamper, "status", "Prints tamper protection status", runTamperProtectionStatus);

        command(&root_, "preauthorize-network-filter",
                "Obtains user approval for network filtering, if needed, by enabling and immediately disabling "
                "filtering.",
                runPreauthorizeNetworkFilter);

        CLI::App* wizard = group(&root_, "wizard", "Controls the Tarvelon wizard");
        command(wizard, "run", "Runs the Tarvelon wizard", runWizardCommand);

        // Accepted, never listed.
        command(&root_, "check-uninstall", "", runCheckUninstall)->group("");
    }

    int run(int argc, char** argv) {
        try {
            root_.parse(argc, argv);
            CLI::App* selected = &root_;
            while (!selected->get_subcommands().empty()) selected = selected->get_subcommands().front();
            const auto action = actions_.find(selected);
            // A group without a default prints its help.
            if (action == actions_.end() || !action->second) throw CLI::CallForHelp();
            action->second();
            return 0;
        } catch (const CLI::CallForHelp& help) {
            return root_.exit(help);
        } catch (const CLI::CallForAllHelp& help) {
            return root_.exit(help);
        } catch (const CLI::ParseError& error) {
            root_.exit(error);
            return kUsageExitStatus;
        } catch (const ExitStatusError& error) {
            return error.status();
        } catch (const std::exception& error) {
            const auto* localized = dynamic_cast<const LocalizedError*>(&error);
            std::cerr << "Error: " << (localized ? localized->localizedDescription() : std::string(error.what()))
                      << std::endl;
            return 1;
        }
    }

private:
    CLI::App* command(CLI::App* parent, const std::string& name, const std::string& description, Action action) {
        CLI::App* sub = parent->add_subcommand(name, description);
        sub->set_help_flag("-h,--help", "Show help information.");
        actions_[sub] = std::move(action);
        return sub;
    }

    CLI::App* group(CLI::App* parent, const std::string& name, const std::string& description) {
        CLI::App* sub = parent->add_subcommand(name, description);
        sub->set_help_flag("-h,--help", "Show help information.");
        sub->require_subcommand(0, 1);
        return sub;
    }

    // `status`, registered both at the top and under `extensionctl`.
    void addStatusCommand(CLI::App* parent) {
        bool& json = flag();
        bool& version = flag();
        CLI::App* status = command(parent, "status", "Reports the state of the Tarvelon Agent",
                                   [&json, &version] { runStatus(json, version); });
        status->add_flag("-j,--json", json, "Prints the status in JSON format");
        status->add_flag("-v,--version", version, "Print the Tarvelon Agent version");
    }

    // Storage of a Boolean flag's value (a deque keeps references stable).
    bool& flag() { return flags_.emplace_back(false); }

    CLI::App root_;
    std::map<const CLI::App*, Action> actions_;
    std::deque<bool> flags_;
};

}  // namespace

int runCommandLine(int argc, char** argv) {
    CommandTree tree(argc > 0 ? argv[0] : "Tarvelon");
    return tree.run(argc, argv);
}

}  // namespace tarvelon::app
