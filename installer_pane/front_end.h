#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tarvelon::installer_pane {

// Runs the pane from a command line (the arguments after the program's name). Without arguments it
// prompts on `out` for each field, reading lines from `in`, and asks again after a refusal. With
// --account-key, --organization-key and --tags (as "--flag value" or "--flag=value"; a missing flag
// is an empty field) it goes forward once. Alerts are printed on `err` as "<title>: <message>".
// Returns the exit status: 0 when the answer file was written without an alert, 1 after an alert
// (or when input ended first), 2 for a command line it does not understand.
int runInstallerPane(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace tarvelon::installer_pane
