#pragma once

#include <string>
#include <string_view>

#include "installer_pane/agent_config.h"

namespace tarvelon::installer_pane {

// The few colours the pane gives its fields.
enum class Colour { none, clear, lightGray, systemRed };

// What the pane sets on one text field: its text, whether it takes input, and its error mark.
struct TextField {
    std::string stringValue;
    bool editable = false;
    bool selectable = false;
    double borderWidth = 0.0;
    Colour borderColour = Colour::none;
    double borderAlpha = 1.0;
    Colour backgroundColour = Colour::none;
};

// The Installer's page directions; any other value is treated as going forward.
enum class InstallerSectionDirection : int { forward = 0, backward = 1 };

// Where the pane's alerts go: a front end shows the title and the message and returns when the
// user has seen them.
class AlertSink {
public:
    virtual ~AlertSink() = default;
    virtual void showAlert(const std::string& title, const std::string& message) = 0;
};

// The installer page that collects the account key, the organization key and tags. The Installer
// (here a front end) calls it in this order: didEnterPane, shouldExitPane until it allows leaving,
// didExitPane; a forward exit writes the answer file.
class TarvelonInstallerPane {
public:
    explicit TarvelonInstallerPane(AlertSink& alerts, AgentConfig& config = AgentConfig::sharedConfig());

    std::string title() const;
    void didEnterPane(InstallerSectionDirection direction);
    bool shouldExitPane(InstallerSectionDirection direction);
    void didExitPane(InstallerSectionDirection direction);

    // Shows a modal alert with one "OK" button.
    void showPopupWithTitle(const std::string& title, const std::string& message);

    TextField& uiAccountKey() { return _uiAccountKey; }
    TextField& uiOrganization() { return _uiOrganization; }
    TextField& uiTags() { return _uiTags; }

private:
    bool _validateAccountKey();
    bool _validateOrganization();

    AlertSink& alerts_;
    AgentConfig& config_;
    TextField _uiAccountKey;
    TextField _uiOrganization;
    TextField _uiTags;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD, as a text field holds only Unicode
// text.
std::string validUTF8(std::string_view bytes);

// The number of UTF-16 code units of UTF-8 text (an invalid byte counts as one replacement
// character).
std::size_t utf16Length(std::string_view text);

// The text without the spaces (Unicode category Zs) and tabs at either end; line breaks stay.
std::string trimmingSpacesAndTabs(std::string_view text);

}  // namespace tarvelon::installer_pane
