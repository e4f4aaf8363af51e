#include "installer_pane/front_end.h"

#include <istream>
#include <map>
#include <optional>
#include <ostream>

#include "installer_pane/tarvelon_installer_pane.h"

namespace tarvelon::installer_pane {

namespace {

constexpr auto kForward = InstallerSectionDirection::forward;

class StreamAlertSink final : public AlertSink {
public:
    explicit StreamAlertSink(std::ostream& err) : err_(err) {}
    void showAlert(const std::string& title, const std::string& message) override {
        err_ << title << ": " << message << std::endl;
        ++count_;
    }
    int count() const { return count_; }

private:
    std::ostream& err_;
    int count_ = 0;
};

std::optional<std::string> promptLine(std::istream& in, std::ostream& out, const char* prompt) {
    out << prompt << std::flush;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return validUTF8(line);
}

int runTerminal(std::istream& in, std::ostream& out, std::ostream& err) {
    StreamAlertSink alerts(err);
    TarvelonInstallerPane pane(alerts);
    out << pane.title() << std::endl;
    pane.didEnterPane(kForward);
    for (;;) {
        auto accountKey = promptLine(in, out, "Account key: ");
        auto organization = accountKey ? promptLine(in, out, "Organization key: ") : std::nullopt;
        auto tags = organization ? promptLine(in, out, "Tags: ") : std::nullopt;
        if (!tags) {
            out << std::endl;
            err << "Input ended before the pane was completed; nothing was written" << std::endl;
            return 1;
        }
        pane.uiAccountKey().stringValue = *accountKey;
        pane.uiOrganization().stringValue = *organization;
        pane.uiTags().stringValue = *tags;
        if (pane.shouldExitPane(kForward)) break;
    }
    const int alertsBefore = alerts.count();
    pane.didExitPane(kForward);
    return alerts.count() == alertsBefore ? 0 : 1;
}

int runHeadless(const std::map<std::string, std::string>& values, std::ostream& err) {
    StreamAlertSink alerts(err);
    TarvelonInstallerPane pane(alerts);
    pane.didEnterPane(kForward);
    auto valueOf = [&](const std::string& flag) {
        const auto found = values.find(flag);
        return found == values.end() ? std::string() : validUTF8(found->second);
    };
    pane.uiAccountKey().stringValue = valueOf("account-key");
    pane.uiOrganization().stringValue = valueOf("organization-key");
    pane.uiTags().stringValue = valueOf("tags");
    if (!pane.shouldExitPane(kForward)) return 1;
    pane.didExitPane(kForward);
    return alerts.count() == 0 ? 0 : 1;
}

int usage(std::ostream& err, const std::string& problem) {
    err << problem << "\n"
        << "usage: TarvelonInstallerPane [--account-key KEY --organization-key KEY [--tags TAGS]]\n"
        << "Without flags the pane asks for each value on the terminal." << std::endl;
    return 2;
}

}  // namespace

int runInstallerPane(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out,
                     std::ostream& err) {
    if (arguments.empty()) return runTerminal(in, out, err);
    std::map<std::string, std::string> values;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument.rfind("--", 0) != 0) return usage(err, "unexpected argument: " + argument);
        std::string name = argument.substr(2);
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        if (name != "account-key" && name != "organization-key" && name != "tags") {
            return usage(err, "flag provided but not defined: --" + name);
        }
        if (!value) {
            if (index + 1 >= arguments.size()) return usage(err, "flag needs an argument: --" + name);
            value = arguments[++index];
        }
        values[name] = *value;
    }
    return runHeadless(values, err);
}

}  // namespace tarvelon::installer_pane
