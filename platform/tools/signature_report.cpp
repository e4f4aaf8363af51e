#include "platform/tools/signature_report.h"

namespace tarvelon::platform::tools {

std::string signatureReport(const std::string& executable, bool bundle, const security::SigningInformation& signature,
                            int verbosity) {
    std::string report = "Executable=" + executable + "\n";
    report += "Identifier=" + signature.identifier + "\n";
    report += bundle ? "Format=app bundle with generic\n" : "Format=generic\n";
    if (verbosity >= 2) {
        for (const auto& authority : signature.authorities) report += "Authority=" + authority + "\n";
    }
    report += "TeamIdentifier=" + signature.teamIdentifier.value_or("not set") + "\n";
    return report;
}

}  // namespace tarvelon::platform::tools
