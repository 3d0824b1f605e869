# lumarq-still run as a user runs it: regions against the full frame, the float file against the
# PNG, bad input and failures. The picture cases share one full 1920 x 1080 render of two passes.
find_package(GTest REQUIRED)
find_package(PNG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)

add_executable(still_test ${CMAKE_CURRENT_LIST_DIR}/still_test.cpp)
target_link_libraries(still_test PRIVATE GTest::gtest_main PNG::PNG OpenEXR::OpenEXR)
target_compile_options(still_test PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(still_test PRIVATE LUMARQ_STILL="$<TARGET_FILE:lumarq-still>"
                                              LUMARQ_ATLAS="$<TARGET_FILE:lumarq-atlas>")
add_dependencies(still_test lumarq-still lumarq-atlas)

add_test(NAME still_picture COMMAND still_test --gtest_filter=StillPicture.*)
add_test(NAME still_run COMMAND still_test --gtest_filter=StillRun.*:StillFailure.*)
add_test(NAME still_input COMMAND still_test --gtest_filter=StillBadInput.*)
set_tests_properties(still_picture still_run still_input PROPERTIES
  TIMEOUT 300 ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true)
