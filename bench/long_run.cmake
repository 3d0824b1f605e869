# Late passes against early ones, and the error of long runs as the passes double: prints the
# tables of the README's section on long renders.
find_package(CLI11 CONFIG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)
add_executable(long_run_bench ${CMAKE_CURRENT_LIST_DIR}/long_run_bench.cpp)
target_link_libraries(long_run_bench PRIVATE OpenEXR::OpenEXR CLI11::CLI11)
target_compile_options(long_run_bench PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(long_run_bench PRIVATE LUMARQ_STILL="$<TARGET_FILE:lumarq-still>")
add_dependencies(long_run_bench lumarq-still lumarq-merge)
