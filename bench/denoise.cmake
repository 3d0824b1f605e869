# The denoiser against references of small regions: error of raw and denoised averages, the
# equivalent raw passes, crops, and the time of a full-frame denoise. build/denoise_bench prints
# the table; the references take most of its time (tens of minutes on llvmpipe).
find_package(CLI11 CONFIG REQUIRED)
add_executable(denoise_bench ${CMAKE_CURRENT_LIST_DIR}/denoise_bench.cpp)
target_include_directories(denoise_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(denoise_bench PRIVATE lumarq_headless lumarq_image CLI11::CLI11)
target_compile_options(denoise_bench PRIVATE ${LUMARQ_WARNINGS})
