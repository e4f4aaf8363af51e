# Helpers shared by the module CMakeLists files.

# One GoogleTest executable per top-level folder. Modules add their test sources to it with
# target_sources(<folder>_tests PRIVATE ...). Tests are discovered when ctest runs, not at build time.
function(tarvelon_test_executable name)
  add_executable(${name})
  target_link_libraries(${name} PRIVATE testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
