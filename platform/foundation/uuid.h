#pragma once

#include <functional>
#include <string>

namespace tarvelon::platform::foundation {

// A fresh random UUID in upper-case canonical form (8-4-4-4-12 hexadecimal digits).
std::string makeUUIDString();

// Injected wherever a component makes UUIDs, so that tests are exact.
using UUIDSource = std::function<std::string()>;
inline UUIDSource randomUUIDSource() {
    return [] { return makeUUIDString(); };
}

}  // namespace tarvelon::platform::foundation
