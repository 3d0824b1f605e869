# lumarq-still and lumarq-merge run as a user runs them: regions against the full frame, the float
# file against the PNG, bad input and failures; sum files split, resumed, stopped and merged.
find_package(GTest REQUIRED)
find_package(PNG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)

add_library(still_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/still_fixture.cpp)
target_link_libraries(still_fixture PUBLIC GTest::gtest PNG::PNG OpenEXR::OpenEXR)
target_include_directories(still_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(still_fixture PUBLIC LUMARQ_STILL="$<TARGET_FILE:lumarq-still>"
                                                LUMARQ_MERGE="$<TARGET_FILE:lumarq-merge>"
                                                LUMARQ_ATLAS="$<TARGET_FILE:lumarq-atlas>")
target_compile_options(still_fixture PRIVATE ${LUMARQ_WARNINGS})

add_executable(still_test ${CMAKE_CURRENT_LIST_DIR}/still_test.cpp)
target_link_libraries(still_test PRIVATE still_fixture GTest::gtest_main)
target_compile_options(still_test PRIVATE ${LUMARQ_WARNINGS})
add_dependencies(still_test lumarq-still lumarq-atlas)

add_test(NAME still_picture COMMAND still_test --gtest_filter=StillPicture.*)
add_test(NAME still_run COMMAND still_test --gtest_filter=StillRun.*:StillFailure.*)
add_test(NAME still_input COMMAND still_test --gtest_filter=StillBadInput.*)
set_tests_properties(still_picture still_run still_input PROPERTIES
  TIMEOUT 300 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)
# Two passes of the full frame, compared with regions of it.
lumarq_work_timeout(full_frame_limit 3 60)
set_tests_properties(still_picture PROPERTIES RESOURCE_LOCK full_render TIMEOUT ${full_frame_limit})

# Sum files: ranges merged against one run, resume, shares, stop signals, a killed checkpointed run,
# and every refusal. An atlas drawn with other fonts comes from the atlas tests' fallback fonts.
add_executable(still_sum_test ${CMAKE_CURRENT_LIST_DIR}/still_sum_test.cpp)
target_link_libraries(still_sum_test PRIVATE still_fixture lumarq_image GTest::gtest_main)
target_compile_options(still_sum_test PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(still_sum_test PRIVATE
  OTHER_FONTS_CONFIG="${CMAKE_CURRENT_BINARY_DIR}/atlas-fontconfig/fallback.conf")
add_dependencies(still_sum_test lumarq-still lumarq-merge)
add_test(NAME still_sums COMMAND still_sum_test --gtest_filter=SumFiles.*)
add_test(NAME still_stops COMMAND still_sum_test --gtest_filter=StopSignals.*:Checkpoint.*)
add_test(NAME still_refusals COMMAND still_sum_test --gtest_filter=Refusals.*)
set_tests_properties(still_sums still_stops still_refusals PROPERTIES
  TIMEOUT 300 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# The pass sets and the shares, without GL.
add_executable(image_passes_test ${CMAKE_CURRENT_LIST_DIR}/image_passes_test.cpp)
target_link_libraries(image_passes_test PRIVATE lumarq_image GTest::gtest_main)
target_compile_options(image_passes_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME image_passes COMMAND image_passes_test)
set_tests_properties(image_passes PROPERTIES TIMEOUT 60)

# lumarq-still's outputs: what is at their names, standard output and closed pipes, a stop that
# comes during a save (slowed by the writers' test hook); lumarq-merge's output.
add_executable(still_output_test ${CMAKE_CURRENT_LIST_DIR}/still_output_test.cpp)
target_link_libraries(still_output_test PRIVATE still_fixture lumarq_image GTest::gtest_main)
target_compile_options(still_output_test PRIVATE ${LUMARQ_WARNINGS})
add_dependencies(still_output_test lumarq-still lumarq-merge)
add_test(NAME still_outputs COMMAND still_output_test --gtest_filter=StillOutputs.*:MergeOutput.*:-*StopDuringASave*)
add_test(NAME still_output_stops COMMAND still_output_test --gtest_filter=StillOutputs.StopDuringASave*)
set_tests_properties(still_outputs still_output_stops PROPERTIES
  TIMEOUT 300 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# Long renders: passes 1 to 1000 against a sum kept from before the seeds ran in cycles, 64 passes
# anywhere in the range against a reference, the error falling as 1/N, a merge across a cycle's end.
add_executable(still_long_run_test ${CMAKE_CURRENT_LIST_DIR}/still_long_run_test.cpp)
target_link_libraries(still_long_run_test PRIVATE still_fixture GTest::gtest_main)
target_compile_options(still_long_run_test PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(still_long_run_test PRIVATE LUMARQ_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data")
add_dependencies(still_long_run_test lumarq-still lumarq-merge)
add_test(NAME still_long_runs COMMAND still_long_run_test)
set_tests_properties(still_long_runs PROPERTIES TIMEOUT 900 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# The planning rules of lumarq-still alone: no GL, no files.
add_executable(still_plan_test ${CMAKE_CURRENT_LIST_DIR}/still_plan_test.cpp)
target_link_libraries(still_plan_test PRIVATE lumarq_still_plan GTest::gtest_main)
target_compile_options(still_plan_test PRIVATE ${LUMARQ_WARNINGS})
add_test(NAME still_plan COMMAND still_plan_test)
set_tests_properties(still_plan PROPERTIES TIMEOUT 60)

# The progress bar on a terminal of a set width, with and without a noise target.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME still_progress COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/still_progress_test.py
  $<TARGET_FILE_DIR:lumarq-still>)
set_tests_properties(still_progress PROPERTIES TIMEOUT 300 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# --threads and LP_NUM_THREADS: llvmpipe's drawing threads counted while a run draws.
add_test(NAME still_threads COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/still_threads_test.py
  $<TARGET_FILE_DIR:lumarq-still>)
set_tests_properties(still_threads PROPERTIES TIMEOUT 300)

# lumarq-merge --join-features: features of adjacent regions joined into one run's file, and what
# it refuses.
add_executable(merge_features_test ${CMAKE_CURRENT_LIST_DIR}/merge_features_test.cpp)
target_link_libraries(merge_features_test PRIVATE still_fixture GTest::gtest_main)
target_compile_options(merge_features_test PRIVATE ${LUMARQ_WARNINGS})
add_dependencies(merge_features_test lumarq-still lumarq-merge)
add_test(NAME merge_features COMMAND merge_features_test)
set_tests_properties(merge_features PROPERTIES
  TIMEOUT 300 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)
