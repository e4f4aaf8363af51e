#pragma once

// The three ways the agent side reports several failures as one error. Each keeps the failures as
// causes, so `is` finds a kind in any of them.

#include <optional>
#include <string>
#include <vector>

#include "platform/gostd/error.h"

namespace tarvelon::platform::gostd {

// The accumulated-failures text that reaches the portal: "1 error occurred:\n\t* a\n\n", or
// "2 errors occurred:\n\t* a\n\t* b\n\n". No failures: no error.
std::optional<Error> errorList(std::vector<Error> errors);

// Go's errors.Join: the texts joined by a line feed. No failures: no error.
std::optional<Error> joinErrors(std::vector<Error> errors);

// A prefix followed by the texts joined by "; " ("GetResourceStats() failed: a; b").
Error prefixedErrors(std::string prefix, std::vector<Error> errors);

}  // namespace tarvelon::platform::gostd
