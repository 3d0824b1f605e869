# Tests of the path-tracing shader's own text, run piece by piece on the headless context.
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(shader_harness STATIC tests/shader_harness.cpp)
target_link_libraries(shader_harness PUBLIC lumarq_headless GTest::gtest)
target_include_directories(shader_harness PUBLIC tests)
target_compile_definitions(shader_harness PUBLIC GL_GLEXT_PROTOTYPES)
target_compile_options(shader_harness PRIVATE ${LUMARQ_WARNINGS})

add_executable(shader_tests tests/shader_scene_test.cpp tests/shader_paths_test.cpp)
target_link_libraries(shader_tests PRIVATE shader_harness GTest::gtest_main)
target_compile_options(shader_tests PRIVATE ${LUMARQ_WARNINGS})
gtest_discover_tests(shader_tests
  DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true TIMEOUT 600)
