// The test executables' shared precompiled header is built for this target (cmake/Tarvelon.cmake),
// and a target needs a source of its own to build it with.
