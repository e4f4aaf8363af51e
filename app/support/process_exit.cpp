#include "app/support/process_exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "platform/oslog/logger.h"

namespace tarvelon::app {

void endProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    platform::oslog::flush();
    ::_exit(status);
}

}  // namespace tarvelon::app
