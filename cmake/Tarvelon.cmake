# Helpers shared by the module CMakeLists files.

# Code that only tests and benchmarks run carries line tables (-g1: functions, files and lines in
# backtraces, sanitizer reports and debuggers) as its debug information also in the Debug build,
# instead of full variable and type records: a large test file then compiles in about three quarters
# of the time and memory. RelWithDebInfo takes -g1 for the whole tree (the root CMakeLists.txt); the
# product's code keeps full -g in the Debug (asan) build.
function(tarvelon_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-g1>)
endfunction()

# A GoogleTest executable's own code. Most of a test file's compile is spent in headers it shares
# with every other test file (GoogleTest, gmock, nlohmann/json, the standard library) and in
# optimising code that runs once, so test code is optimised for debugging (-Og) rather than speed,
# and parses those headers once, from a precompiled header that every test executable shares: a
# large test file then compiles in about half the time, and the header is built once instead of
# once per executable. Benchmarks and the product keep full optimisation; what tests call in the
# product's libraries is compiled as shipped.
#
# In the optimised builds the test files' own code carries no debug information (-g0: about a tenth
# of a test file's compile): a failure names its file and line through GoogleTest, and what tests
# call (the product, `testing`, the helper programs) keeps its line tables. The Debug (asan) build
# keeps them for test code too, for the sanitizers' reports.
#
# A precompiled header is only used where it was built with the same options and macros, so every
# test executable takes the options below (-pthread included, which some would otherwise get from
# their libraries and some not), links GoogleTest and `testing` as the header's own target does,
# and defines nothing else that those headers read. Definitions of its own (paths of helper
# programs) are fine: the headers never name them.
function(tarvelon_test_options target)
  tarvelon_test_code(${target})
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og;-g0> -pthread)
endfunction()

# The shared header is built by `tarvelon_test_headers` (testing/CMakeLists.txt).
function(tarvelon_test_only_code target)
  tarvelon_test_options(${target})
  target_precompile_headers(${target} REUSE_FROM tarvelon_test_headers)
endfunction()

# One GoogleTest executable per top-level folder. Modules add their test sources to it with
# target_sources(<folder>_tests PRIVATE ...). Tests are discovered when ctest runs, not at build time.
function(tarvelon_test_executable name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE testing GTest::gmock GTest::gtest_main)
  tarvelon_test_only_code(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
