# Tests of run control: the report, the loop's progress and the entry's order of calls, over a
# scripted platform (tests/app_fakes.cpp) in place of the window and the GPU. The sources are
# compiled here once per value of the limits setting, so both reports and both loops are seen
# whatever this build's own setting.
find_package(GTest REQUIRED)
include(GoogleTest)

foreach(enforce 0 1)
  set(suffix "")
  if(enforce)
    set(suffix _enforced)
  endif()
  # main() becomes lumarqMain so that the test runner keeps its own entry.
  add_library(app_entry${suffix} OBJECT src/app/main.cpp)
  target_include_directories(app_entry${suffix} PRIVATE src)
  target_compile_definitions(app_entry${suffix} PRIVATE main=lumarqMain LUMARQ_ENFORCE_LIMITS=${enforce})
  target_compile_options(app_entry${suffix} PRIVATE ${LUMARQ_WARNINGS})

  add_executable(app_console_test${suffix}
    tests/app_console_test.cpp tests/app_fakes.cpp
    src/app/report.cpp src/app/loop.cpp src/window/window.cpp
    $<TARGET_OBJECTS:app_entry${suffix}>)
  target_include_directories(app_console_test${suffix} PRIVATE src tests)
  target_compile_definitions(app_console_test${suffix} PRIVATE LUMARQ_ENFORCE_LIMITS=${enforce})
  target_compile_options(app_console_test${suffix} PRIVATE ${LUMARQ_WARNINGS})
  target_link_libraries(app_console_test${suffix} PRIVATE GTest::gtest_main)
  gtest_discover_tests(app_console_test${suffix} TEST_PREFIX "app_console${suffix}." PROPERTIES TIMEOUT 60)
endforeach()
