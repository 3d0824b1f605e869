# The noise estimate against converged references of the regions in bench/regions.txt, the passes
# --noise chooses, and the cost of the half sums. build/noise_bench prints a table.
find_package(CLI11 CONFIG REQUIRED)
add_executable(noise_bench ${CMAKE_CURRENT_LIST_DIR}/noise_bench.cpp)
target_link_libraries(noise_bench PRIVATE lumarq_halves lumarq_headless lumarq_image CLI11::CLI11)
target_compile_options(noise_bench PRIVATE ${LUMARQ_WARNINGS})
target_include_directories(noise_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(noise_bench PRIVATE LUMARQ_STILL="$<TARGET_FILE:lumarq-still>"
                                               LUMARQ_MERGE="$<TARGET_FILE:lumarq-merge>")
add_dependencies(noise_bench lumarq-still lumarq-merge)
