# The half sums and the noise estimate: the estimate on synthetic sums of known variance, without
# GL; the halves through lumarq-still and lumarq-merge; the --noise target.
find_package(GTest REQUIRED)

add_executable(image_noise_test ${CMAKE_CURRENT_LIST_DIR}/image_noise_test.cpp)
target_link_libraries(image_noise_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_noise_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_noise COMMAND image_noise_test)
set_tests_properties(image_noise PROPERTIES TIMEOUT 120)

add_executable(still_noise_test ${CMAKE_CURRENT_LIST_DIR}/still_noise_test.cpp)
target_link_libraries(still_noise_test PRIVATE still_fixture lumarq_image GTest::gtest_main)
target_compile_options(still_noise_test PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(still_noise_test PRIVATE LUMARQ_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench")
target_include_directories(still_noise_test PRIVATE ${CMAKE_SOURCE_DIR}/bench)
add_dependencies(still_noise_test lumarq-still lumarq-merge)
add_test(NAME still_halves COMMAND still_noise_test --gtest_filter=HalfSums.*)
add_test(NAME still_noise_target COMMAND still_noise_test --gtest_filter=NoiseTarget.*)
add_test(NAME still_noise_honesty COMMAND still_noise_test --gtest_filter=NoiseEstimate.*)
set_tests_properties(still_halves still_noise_target still_noise_honesty PROPERTIES
  TIMEOUT 600 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)
