#pragma once

// A failure that the portal made final: a registration refused for good (an unknown or revoked
// account key, an account that may not add agents). The error reads as the error it holds and
// unwraps to it; callers recognise the kind with `err.is(disable::Kind())` anywhere in a chain.

#include "platform/gostd/error.h"

namespace tarvelon::agent::disable {

// The marker every disable error carries in its chain (compared by identity).
const platform::gostd::Error& Kind();

// The held error, marked as final.
platform::gostd::Error Error(const platform::gostd::Error& held);

}  // namespace tarvelon::agent::disable
