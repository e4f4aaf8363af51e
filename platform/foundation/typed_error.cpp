#include "platform/foundation/typed_error.h"

namespace tarvelon::platform::foundation {

std::string genericErrorDescription(std::string_view typeName, long long code) {
    // The apostrophe is U+2019, as the platform writes it.
    return "The operation couldn\u2019t be completed. (" + std::string(typeName) + " error " + std::to_string(code) +
           ".)";
}

}  // namespace tarvelon::platform::foundation
