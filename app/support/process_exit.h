#pragma once

namespace tarvelon::app {

// Flushes standard output, standard error and the log, then ends the process at once: static
// destructors must not run under live threads.
[[noreturn]] void endProcess(int status);

}  // namespace tarvelon::app
