# The path tracer's own cost: a full 1920 x 1080 pass and the scene evaluations behind a sample.
add_executable(shader_bench bench/shader_bench.cpp)
target_link_libraries(shader_bench PRIVATE shader_harness)
target_compile_options(shader_bench PRIVATE ${LUMARQ_WARNINGS})
