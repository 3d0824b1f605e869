# The denoiser against references of small regions: error of raw and denoised averages, their
# brightness against the reference, the worst 8 x 8 block against raw, the estimates' honesty, the
# equivalent raw passes, crops, and the time of a full-frame denoise. build/denoise_bench prints
# the table; drawing the regions' passes takes most of its time, which --cache spares on a re-run.
find_package(CLI11 CONFIG REQUIRED)
add_executable(denoise_bench ${CMAKE_CURRENT_LIST_DIR}/denoise_bench.cpp ${CMAKE_SOURCE_DIR}/src/gpu/fingerprint.cpp)
target_include_directories(denoise_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(denoise_bench PRIVATE lumarq_headless lumarq_image CLI11::CLI11 OpenSSL::Crypto)
target_compile_options(denoise_bench PRIVATE ${LUMARQ_WARNINGS})
