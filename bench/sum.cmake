# Sum files at full frame: writing one, reading one back, and lumarq-merge adding 16 of them.
# build/sum_bench prints medians; it needs no GL.
find_package(CLI11 CONFIG REQUIRED)
add_executable(sum_bench ${CMAKE_CURRENT_LIST_DIR}/sum_bench.cpp)
target_link_libraries(sum_bench PRIVATE lumarq_image CLI11::CLI11)
target_compile_options(sum_bench PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(sum_bench PRIVATE LUMARQ_MERGE="$<TARGET_FILE:lumarq-merge>")
add_dependencies(sum_bench lumarq-merge)
