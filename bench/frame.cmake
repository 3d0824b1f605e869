# Timings of the frame: start-up to the first pass, a full pass, a region pass, and the host's own
# cost per pass against a bare draw. build/frame_bench prints medians; a full pass on llvmpipe is
# long, so it takes a few minutes.
find_package(CLI11 CONFIG REQUIRED)
add_executable(frame_bench ${CMAKE_CURRENT_LIST_DIR}/frame_bench.cpp)
target_link_libraries(frame_bench PRIVATE lumarq_headless CLI11::CLI11)
target_compile_options(frame_bench PRIVATE ${LUMARQ_WARNINGS})
