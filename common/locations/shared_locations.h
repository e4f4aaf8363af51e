#pragma once

#include "platform/foundation/url.h"

namespace tarvelon::common {

// The local-domain Application Support folder plus "Tarvelon": the root of every shared file.
// Computed on every call and never created; the three processes agree on every path below it.
platform::foundation::URL supportDirectory();

// The agent folder, "TarvelonAgent" under the support directory.
platform::foundation::URL agentDirectory();

// The system's MDM privacy-override list.
platform::foundation::URL mdmOverridesFile();

}  // namespace tarvelon::common
