#include "vlib/power/power.h"

namespace tarvelon::vlib::power {

platform::gostd::Result<void> Reboot(int, std::string_view) {
    return platform::gostd::Unexpected(platform::gostd::Error("not implemented"));
}

}  // namespace tarvelon::vlib::power
