// Writes log entries into the log store as any of the system's processes would, for tests that read
// the store from another process: log_writer <subsystem> <category> <count> <message prefix>.
// Each message is "<prefix> <n>", n from 0, at the default level. Exits 1 when the store cannot be
// written.

#include <cstdlib>
#include <string>

#include "platform/oslog/logger.h"
#include "platform/oslog/store_sink.h"

int main(int argc, char** argv) {
    namespace oslog = tarvelon::platform::oslog;
    if (argc != 5) return 2;
    oslog::setStandardErrorEnabled(false);
    if (!oslog::addStoreSink()) return 1;
    const oslog::Logger logger(argv[1], argv[2]);
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) logger.log("%{public}s %d", argv[4], i);
    return 0;
}
