// The test executables' shared precompiled header is built for this target (testing/CMakeLists.txt),
// and a target needs a source of its own to build it with.
