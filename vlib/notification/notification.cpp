#include "vlib/notification/notification.h"

#include "vlib/log/log.h"

namespace tarvelon::vlib::notification {

void Result::Log() const {
    if (SaveError) log::Warnf("unable to save host isolation notification: %v", *SaveError);
    if (ImpersonateError) log::Warnf("unable to impersonate user: %v", *ImpersonateError);
    for (std::size_t i = 0; i < DisplayErrors.size(); ++i) {
        if (DisplayErrors[i]) log::Warnf("unable to display host isolation notification #%d: %v", i, *DisplayErrors[i]);
    }
    for (std::size_t i = 0; i < CloseErrors.size(); ++i) {
        if (CloseErrors[i]) log::Warnf("unable to close impersonation #%d: %v", i, *CloseErrors[i]);
    }
    if (RemoveError) log::Warnf("unable to remove host isolation notification: %v", *RemoveError);
}

}  // namespace tarvelon::vlib::notification
