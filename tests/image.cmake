# Tests of the image-file module: outputs replaced all or nothing, whatever sits at their names.
find_package(GTest REQUIRED)

add_executable(image_output_test ${CMAKE_CURRENT_LIST_DIR}/image_output_test.cpp)
target_link_libraries(image_output_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_output_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_output COMMAND image_output_test)
set_tests_properties(image_output PROPERTIES TIMEOUT 60)

# Sum files without GL: round trips, every byte flip, older files, headers written elsewhere.
add_executable(image_sum_file_test ${CMAKE_CURRENT_LIST_DIR}/image_sum_file_test.cpp)
target_link_libraries(image_sum_file_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_sum_file_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_sum_file COMMAND image_sum_file_test)
set_tests_properties(image_sum_file PROPERTIES TIMEOUT 120)

# Sum and features files read back to the bit whatever their layout, the plain ones straight from
# the file, and damage to what places a sum's pixels refused.
add_executable(image_sum_read_test ${CMAKE_CURRENT_LIST_DIR}/image_sum_read_test.cpp)
target_link_libraries(image_sum_read_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_sum_read_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_sum_read COMMAND image_sum_read_test)
set_tests_properties(image_sum_read PROPERTIES TIMEOUT 120)
