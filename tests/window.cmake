# Tests of the platform layer: the Linux adapter query, and the real programs on a virtual screen
# (the Linux build under Xvfb and on a real Xorg server whose modes change, the Windows build
# under Wine, and tools/run.sh with no display).
find_package(GTest REQUIRED)
find_package(X11 REQUIRED)
include(GoogleTest)

add_executable(window_adapter_test tests/window_adapter_test.cpp src/window/pci.cpp)
target_include_directories(window_adapter_test PRIVATE src)
target_link_libraries(window_adapter_test PRIVATE PkgConfig::PCI GTest::gtest_main)
target_compile_options(window_adapter_test PRIVATE ${LUMARQ_WARNINGS})
gtest_discover_tests(window_adapter_test TEST_PREFIX "window_adapter." PROPERTIES TIMEOUT 60)

add_executable(window_run_test tests/window_run_test.cpp tests/window_process.cpp)
target_link_libraries(window_run_test PRIVATE X11::X11 GTest::gtest_main)
target_compile_options(window_run_test PRIVATE ${LUMARQ_WARNINGS})
if(NOT LUMARQ_EXE)
  set(LUMARQ_EXE "")
endif()
target_compile_definitions(window_run_test PRIVATE
  LUMARQ_BINARY="$<TARGET_FILE:lumarq>"
  LUMARQ_EXE="${LUMARQ_EXE}"
  RUN_SCRIPT="${CMAKE_SOURCE_DIR}/tools/run.sh"
  BUILD_DIR="${CMAKE_BINARY_DIR}"
  WINE_PREFIX="${CMAKE_BINARY_DIR}/wine-prefix"
  LUMARQ_ENFORCE_LIMITS=$<BOOL:${LUMARQ_ENFORCE_LIMITS}>)
add_dependencies(window_run_test lumarq)
if(TARGET lumarq_windows)
  add_dependencies(window_run_test lumarq_windows)
endif()
# Each case starts its own X server and the real program, which draws real frames: they run one
# at a time (RESOURCE_LOCK) so that two full-screen path tracers never share the cores. A case
# draws up to four frames; Wine's start is one core's work.
lumarq_work_timeout(window_limit 4 120)
gtest_discover_tests(window_run_test
  TEST_PREFIX "window_run."
  TEST_FILTER "-GlLevels/WindowsBuild.*"
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${window_limit} RESOURCE_LOCK full_render SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
             ENVIRONMENT "LUMARQ_TEST_SHADER_CACHE=${LUMARQ_TEST_SHADER_CACHE}" FIXTURES_REQUIRED shader_cache)
# The Windows build's cases run in the Wine prefix that the wine_prefix fixture makes (tests/wine.cmake).
gtest_discover_tests(window_run_test
  TEST_PREFIX "window_run."
  TEST_FILTER "GlLevels/WindowsBuild.*"
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT ${window_limit} RESOURCE_LOCK full_render FIXTURES_REQUIRED wine_prefix
             SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
