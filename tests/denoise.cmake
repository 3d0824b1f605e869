# lumarq-still --denoise as users run it: its outputs, resumed and merged sums, pictures along the
# way, a denoised noise target, refusals, and denoised 32 passes against raw 32 and 128.
find_package(GTest REQUIRED)

add_executable(still_denoise_test ${CMAKE_CURRENT_LIST_DIR}/still_denoise_test.cpp)
target_link_libraries(still_denoise_test PRIVATE still_fixture GTest::gtest_main)
target_compile_options(still_denoise_test PRIVATE ${LUMARQ_WARNINGS})
add_dependencies(still_denoise_test lumarq-still lumarq-merge)
add_test(NAME still_denoise COMMAND still_denoise_test)
set_tests_properties(still_denoise PROPERTIES TIMEOUT 900 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)
