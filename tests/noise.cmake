# The half sums and the noise estimate: the estimate on synthetic sums of known variance, without
# GL; the halves through lumarq-still and lumarq-merge; the --noise target.
find_package(GTest REQUIRED)

add_executable(image_noise_test ${CMAKE_CURRENT_LIST_DIR}/image_noise_test.cpp)
target_link_libraries(image_noise_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_noise_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_noise COMMAND image_noise_test)
set_tests_properties(image_noise PROPERTIES TIMEOUT 120)
