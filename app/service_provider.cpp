#include "app/service_provider.h"

namespace tarvelon::app {

ServiceProvider::ServiceProvider() = default;

}  // namespace tarvelon::app
