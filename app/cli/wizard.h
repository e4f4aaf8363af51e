#pragma once

#include <stdexcept>
#include <string>

namespace tarvelon::app {

// The wizard launcher's failure. Its text is the case name (`launchFailed` followed by the
// workspace's error in parentheses); it has no text for people of its own.
class WizardError : public std::runtime_error {
public:
    enum class Kind { notFound, launchFailed };
    static WizardError notFound() { return WizardError(Kind::notFound, "notFound"); }
    static WizardError launchFailed(const std::string& error) {
        return WizardError(Kind::launchFailed, "launchFailed(" + error + ")");
    }
    Kind kind() const { return kind_; }

private:
    WizardError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

// The maker's web site, opened when the wizard cannot be.
inline constexpr const char* kMakerWebAddress = "https://www.tarvelon.com/";

// Opens "Wizard.app" from the main bundle's Contents/MacOS and returns once it has started.
void launchWizard();

// `wizard run`.
void runWizardCommand();

// The start without arguments: tries the wizard, opens the maker's web site when that fails, and
// ends the process with status 0. Never returns.
[[noreturn]] void runWithoutArguments();

}  // namespace tarvelon::app
