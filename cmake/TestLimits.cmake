# ctest's limits for the tests whose work is the path tracer's, from the cores this machine gives
# the build (nproc, so that taskset counts). Each such test has limits of its own, taken when it
# runs from the cores and from how busy they are then (tests/machine_limits.h), so that a run that
# hangs is caught and said by the test; ctest's limit lies above the most those allow, and only
# ends a test that is itself stuck.
execute_process(COMMAND nproc OUTPUT_VARIABLE LUMARQ_TEST_CORES OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE nproc_failed)
if(nproc_failed OR NOT LUMARQ_TEST_CORES MATCHES "^[0-9]+$" OR LUMARQ_TEST_CORES LESS 1)
  set(LUMARQ_TEST_CORES 1)
endif()

# OUT: seconds for a test whose work is PASSES full-frame passes and SERIAL seconds that one core
# does alone, on an idle machine of these cores: 120 s of one core's time a pass, as the tests'
# own limits count it, the tests' most (3 times as busy, and 4 times that for a machine getting
# busier) and room for everything else the test does.
function(lumarq_work_timeout out passes serial)
  math(EXPR idle "${passes} * 120 / ${LUMARQ_TEST_CORES} + ${serial}")
  math(EXPR seconds "600 + 16 * ${idle}")
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()
