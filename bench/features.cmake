# The denoiser's features against one pass: their program's build, the driver's compile, the draw.
find_package(CLI11 CONFIG REQUIRED)
add_executable(features_bench ${CMAKE_CURRENT_LIST_DIR}/features_bench.cpp)
target_link_libraries(features_bench PRIVATE lumarq_headless CLI11::CLI11)
target_compile_options(features_bench PRIVATE ${LUMARQ_WARNINGS})
