#pragma once

// The report of the `codesign` stand-in for `codesign -d -v[v...] <path>`, in the platform tool's
// layout: "Executable=", "Identifier=", "Format=", at verbosity 2 and above one "Authority=" line
// per certificate of the chain (leaf first), then "TeamIdentifier=" ("not set" without one).

#include <string>

#include "platform/security/code_signing.h"

namespace tarvelon::platform::tools {

std::string signatureReport(const std::string& executable, bool bundle, const security::SigningInformation& signature,
                            int verbosity);

}  // namespace tarvelon::platform::tools
