# lumarq-slurm on a real single-node Slurm cluster that each test starts and tears down itself
# (tests/slurm_cluster.py): a farm against one run, a task requeued while drawing, a failed task
# and its retry, refused command lines, submissions that would end in a wrong picture, a retry
# while other tasks still wait, the merge inside the array, denoised farms whose tasks draw the
# features in bands that the picture joins, and a denoised farm that stops on the denoised estimate.
# Skipped, with the reason, where Slurm is not installed.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PNG REQUIRED)
find_package(OpenEXR CONFIG REQUIRED)

add_executable(sum_compare ${CMAKE_CURRENT_LIST_DIR}/sum_compare.cpp)
target_link_libraries(sum_compare PRIVATE PNG::PNG OpenEXR::OpenEXR)
target_compile_options(sum_compare PRIVATE ${LUMARQ_WARNINGS})
add_dependencies(sum_compare lumarq-still lumarq-merge)

foreach(case IN ITEMS farm:test_farm_equals_single_run
                      requeue:test_requeued_task_resumes_from_its_checkpoint
                      failed_task:test_failed_task_keeps_the_merge_from_running
                      command_line:test_bad_command_lines_submit_nothing
                      noise_rounds:test_noise_target_in_rounds
                      denoised_rounds:test_denoised_noise_target_in_one_round
                      denoise:test_denoised_farm_writes_both_pictures
                      submissions:test_submissions_that_would_end_in_a_wrong_picture
                      retry_while_waiting:test_retry_while_other_tasks_wait
                      in_array:test_merge_inside_the_array
                      full_disk:test_a_full_work_folder)
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 name)
  list(GET case 1 method)
  add_test(NAME slurm_${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/slurm_test.py
      --bin $<TARGET_FILE_DIR:lumarq-still> --compare $<TARGET_FILE:sum_compare>
      --submit ${CMAKE_SOURCE_DIR}/tools/slurm/lumarq-slurm --limit 420 ${method})
endforeach()
# The tasks draw small regions: most of a task is the driver's compile, on one core, so these run
# beside the full-frame tests rather than after them. The test's own limit comes before ctest's so
# that the cluster still goes down by its PIDs. The farms whose tests only wait for the jobs to end
# share the run's shader cache (sbatch hands the tasks the environment), so the path tracer is
# compiled once a run rather than once a task. The two that must catch a task drawing compile
# afresh: with a warm cache a task of a few small passes ends within a second, before the requeue
# or the stop that the test sends it can reach it.
set_tests_properties(slurm_farm slurm_requeue slurm_failed_task slurm_command_line slurm_noise_rounds
                     slurm_denoised_rounds slurm_denoise slurm_submissions slurm_retry_while_waiting slurm_in_array
                     slurm_full_disk PROPERTIES
  TIMEOUT 480 SKIP_RETURN_CODE 77)
set_tests_properties(slurm_farm slurm_failed_task slurm_command_line slurm_noise_rounds slurm_denoised_rounds
                     slurm_denoise slurm_submissions slurm_in_array slurm_full_disk PROPERTIES
  ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)
set_tests_properties(slurm_requeue slurm_retry_while_waiting PROPERTIES ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true)

# The job scripts lumarq-slurm writes, run by bash without Slurm: the shader cache each job gets,
# and which task adds which parts inside the array, in any order the tasks end, and when a task or a
# merge fails; what the merge job does with the picture the tasks wrote; who draws the features'
# bands and who joins them; the settings file, whose every value comes back to
# the job scripts as written and never runs; and, with the real programs, a task's next run telling
# that the run before was killed only when it was (not when it drew its share or stopped on SIGTERM).
add_test(NAME slurm_scripts
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/slurm_script_test.py
    --submit ${CMAKE_SOURCE_DIR}/tools/slurm/lumarq-slurm --merge $<TARGET_FILE:lumarq-merge>)
set_tests_properties(slurm_scripts PROPERTIES TIMEOUT 120)
