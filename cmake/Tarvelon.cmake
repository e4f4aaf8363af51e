# Helpers shared by the module CMakeLists files.

# Code that only tests and benchmarks run is optimised as the product is, with line tables for its
# debug information (-g1: functions, files and lines in backtraces, sanitizer reports and debuggers)
# instead of full variable and type records: a large test file then compiles in about three
# quarters of the time and memory. The product's libraries and executables keep the preset's flags.
function(tarvelon_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endfunction()

# One GoogleTest executable per top-level folder. Modules add their test sources to it with
# target_sources(<folder>_tests PRIVATE ...). Tests are discovered when ctest runs, not at build time.
function(tarvelon_test_executable name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE testing GTest::gmock GTest::gtest_main)
  tarvelon_test_code(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
