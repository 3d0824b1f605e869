# Benchmark of the glyph atlas: build/atlas_bench prints the median of 9 runs of each part.
find_package(benchmark REQUIRED)
add_executable(atlas_bench ${CMAKE_CURRENT_LIST_DIR}/atlas_bench.cpp)
target_link_libraries(atlas_bench PRIVATE lumarq_headless benchmark::benchmark)
target_compile_options(atlas_bench PRIVATE ${LUMARQ_WARNINGS})
