#include "platform/foundation/uuid.h"

#include <uuid/uuid.h>

namespace tarvelon::platform::foundation {

std::string makeUUIDString() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

}  // namespace tarvelon::platform::foundation
