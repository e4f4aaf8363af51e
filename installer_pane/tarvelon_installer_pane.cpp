#include "installer_pane/tarvelon_installer_pane.h"

namespace tarvelon::installer_pane {

namespace {

constexpr std::size_t kAccountKeyLength = 32;

// Decodes the character at `index`: its code point and byte length, or false (length 1) for a byte
// that does not start a well-formed sequence.
bool decodeCharacter(std::string_view text, std::size_t index, char32_t& codePoint, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[index]);
    length = 1;
    if (lead < 0x80) {
        codePoint = lead;
        return true;
    }
    std::size_t count = 0;
    char32_t minimum = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        count = 2, minimum = 0x80, codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        count = 3, minimum = 0x800, codePoint = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        count = 4, minimum = 0x10000, codePoint = lead & 0x07;
    } else {
        return false;
    }
    if (index + count > text.size()) return false;
    for (std::size_t offset = 1; offset < count; ++offset) {
        const auto next = static_cast<unsigned char>(text[index + offset]);
        if ((next & 0xc0) != 0x80) return false;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return false;
    length = count;
    return true;
}

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

void markFieldInvalid(TextField& field) {
    field.borderWidth = 2.0;
    field.borderColour = Colour::systemRed;
    field.borderAlpha = 0.5;
}

void clearFieldMark(TextField& field) {
    field.borderWidth = 1.0;
    field.borderColour = Colour::lightGray;
    field.borderAlpha = 1.0;
}

}  // namespace

std::string validUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t index = 0; index < bytes.size();) {
        char32_t codePoint = 0;
        std::size_t length = 1;
        if (decodeCharacter(bytes, index, codePoint, length)) {
            text.append(bytes.substr(index, length));
        } else {
            text += "\xef\xbf\xbd";
        }
        index += length;
    }
    return text;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t index = 0; index < text.size();) {
        char32_t codePoint = 0;
        std::size_t length = 1;
        const bool valid = decodeCharacter(text, index, codePoint, length);
        units += valid && codePoint >= 0x10000 ? 2 : 1;
        index += length;
    }
    return units;
}

std::string trimmingSpacesAndTabs(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seenOther = false;
    for (std::size_t index = 0; index < text.size();) {
        char32_t codePoint = 0;
        std::size_t length = 1;
        const bool valid = decodeCharacter(text, index, codePoint, length);
        if (!valid || !isSpaceOrTab(codePoint)) {
            if (!seenOther) begin = index;
            seenOther = true;
            end = index + length;
        }
        index += length;
    }
    return seenOther ? std::string(text.substr(begin, end - begin)) : std::string();
}

TarvelonInstallerPane::TarvelonInstallerPane(AlertSink& alerts, AgentConfig& config)
    : alerts_(alerts), config_(config) {}

std::string TarvelonInstallerPane::title() const { return "Setting up the Tarvelon Agent"; }

void TarvelonInstallerPane::didEnterPane(InstallerSectionDirection) {
    if (!AgentConfig::validateConfigFile()) {
        // Names the file actually checked.
        showPopupWithTitle("Installer Error", "Permissions issue with " +
                                                  std::string(AgentConfig::kConfigFileSystemPath) +
                                                  ". Delete the file and restart the installer");
    }
    for (TextField* field : {&_uiAccountKey, &_uiOrganization, &_uiTags}) {
        field->editable = true;
        field->selectable = true;
    }
}

bool TarvelonInstallerPane::shouldExitPane(InstallerSectionDirection direction) {
    if (direction == InstallerSectionDirection::backward) {
        _uiAccountKey.backgroundColour = Colour::clear;
        _uiOrganization.backgroundColour = Colour::clear;
        return true;
    }
    clearFieldMark(_uiAccountKey);
    clearFieldMark(_uiOrganization);
    if (!_validateAccountKey()) {
        markFieldInvalid(_uiAccountKey);
        showPopupWithTitle("Error", "Invalid Account Key entered");
        return false;
    }
    if (!_validateOrganization()) {
        markFieldInvalid(_uiOrganization);
        showPopupWithTitle("Error", "Organization field is empty");
        return false;
    }
    return true;
}

void TarvelonInstallerPane::didExitPane(InstallerSectionDirection direction) {
    if (direction != InstallerSectionDirection::forward) return;
    config_.accountKey = _uiAccountKey.stringValue;
    config_.organizationKey = _uiOrganization.stringValue;
    config_.tags = _uiTags.stringValue;
    if (auto error = config_.writeConfigToFileWithError()) {
        showPopupWithTitle("Error Saving Configuration", error->localizedFailureReason);
    }
}

void TarvelonInstallerPane::showPopupWithTitle(const std::string& title, const std::string& message) {
    alerts_.showAlert(title, message);
}

bool TarvelonInstallerPane::_validateAccountKey() {
    _uiAccountKey.stringValue = trimmingSpacesAndTabs(_uiAccountKey.stringValue);
    return utf16Length(_uiAccountKey.stringValue) == kAccountKeyLength;
}

bool TarvelonInstallerPane::_validateOrganization() {
    _uiOrganization.stringValue = trimmingSpacesAndTabs(_uiOrganization.stringValue);
    return !_uiOrganization.stringValue.empty();
}

}  // namespace tarvelon::installer_pane
