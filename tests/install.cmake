# The programs as a user meets them outside the build: every --help, --version and bad command line;
# `cmake --install` into a fresh prefix and a farm job run from it with the build tree hidden; the
# Debian package made, installed and run; the README's GNU parallel recipe.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_test(NAME install_command_lines
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/command_line_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(install_command_lines PROPERTIES TIMEOUT 120)

# sum_compare comes from tests/slurm.cmake. The farm draws a few small passes; its cluster's ports
# and files are its own, so it may run beside other tests.
add_test(NAME install_prefix
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/install_test.py
    --build ${CMAKE_BINARY_DIR} --compare $<TARGET_FILE:sum_compare>)
set_tests_properties(install_prefix PROPERTIES
  TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# The package goes into /usr for a moment: no other test of this run may look for the programs on
# PATH meanwhile (lumarq-slurm's "not on PATH" case would find them), hence RUN_SERIAL.
add_test(NAME install_deb COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_deb.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_deb PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 RUN_SERIAL ON)

add_test(NAME install_parallel_recipe
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/parallel_recipe.sh ${CMAKE_BINARY_DIR} $<TARGET_FILE:sum_compare>)
set_tests_properties(install_parallel_recipe PROPERTIES
  TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

# The manual pages as man shows them: their sections, and examples that are the README's.
add_test(NAME install_man_pages
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/install_man_test.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/man)
set_tests_properties(install_man_pages PROPERTIES TIMEOUT 120)

# The README's examples, read from README.md and run on small regions in a scratch folder with the
# build on PATH, and its Layout against the tree (tests/readme_test.py says which examples it
# leaves to other tests, and why).
add_test(NAME install_readme
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/readme_test.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(install_readme PROPERTIES
  TIMEOUT 900 ENVIRONMENT "${LUMARQ_CACHED_SHADERS}" FIXTURES_REQUIRED shader_cache)

add_test(NAME install_window_command_line
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/install_window_args_test.py ${CMAKE_BINARY_DIR})
set_tests_properties(install_window_command_line PROPERTIES TIMEOUT 120)
