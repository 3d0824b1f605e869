# GPU pipeline tests: the shader builder, the frame passes and the gate, on the headless context.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(gpu_tests tests/gpu_shader.cpp tests/gpu_frame.cpp tests/gpu_gate.cpp)
target_link_libraries(gpu_tests PRIVATE lumarq_headless GTest::gtest_main)
target_compile_options(gpu_tests PRIVATE ${LUMARQ_WARNINGS})

# The frame code once more with the limits enforced, whatever this build's setting, so the closed
# gate is seen in renderFrame itself. Its objects come before the core library's on the link
# line, so the core's own frame code is never pulled in beside them.
add_library(lumarq_frame_enforced OBJECT src/gpu/frame.cpp)
target_include_directories(lumarq_frame_enforced PRIVATE src)
target_compile_definitions(lumarq_frame_enforced PRIVATE LUMARQ_ENFORCE_LIMITS=1)
target_compile_options(lumarq_frame_enforced PRIVATE ${LUMARQ_WARNINGS})
add_executable(gpu_gate_enforced tests/gpu_gate.cpp $<TARGET_OBJECTS:lumarq_frame_enforced>)
target_compile_definitions(gpu_gate_enforced PRIVATE GATE_BUILT_ENFORCED)
target_link_libraries(gpu_gate_enforced PRIVATE lumarq_headless GTest::gtest_main)
target_compile_options(gpu_gate_enforced PRIVATE ${LUMARQ_WARNINGS})

# The frame code on drivers that lack entry points: the link puts hooks around the driver's
# look-up, its version strings and the allocation of textures without data.
add_executable(gpu_entry_points_test tests/gpu_entry_points.cpp)
target_link_libraries(gpu_entry_points_test PRIVATE lumarq_headless GTest::gtest_main)
target_link_options(gpu_entry_points_test PRIVATE
  -Wl,--wrap=eglGetProcAddress,--wrap=glGetString,--wrap=glTexImage2D)
target_compile_options(gpu_entry_points_test PRIVATE ${LUMARQ_WARNINGS})

foreach(target gpu_tests gpu_gate_enforced gpu_entry_points_test)
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    PROPERTIES ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true TIMEOUT 300)
endforeach()

# The feature buffers and the denoiser: fixtures through the filter, the features from the real
# path tracer, and the whole chain against a reference the test draws.
add_executable(gpu_denoise_test tests/gpu_denoise.cpp)
target_link_libraries(gpu_denoise_test PRIVATE lumarq_headless lumarq_image GTest::gtest_main)
target_compile_options(gpu_denoise_test PRIVATE ${LUMARQ_WARNINGS})
gtest_discover_tests(gpu_denoise_test
  TEST_PREFIX "gpu_denoise_test."
  PROPERTIES ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true TIMEOUT 1800)
