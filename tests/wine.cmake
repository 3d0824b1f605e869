# The Windows build against the Linux build, both with stand-in fonts made at test time: the GDI
# atlas under Wine against the FreeType atlas cell by cell, and faulty GDI drawings rejected; and
# lumarq.exe's window under Wine against lumarq-still after the same passes.
#
# Two fixtures, made once per ctest run:
#   standin_fonts  tests/standin_fonts.py writes the fonts and their fontconfig file
#   wine_prefix    tests/wine_prefix.sh makes the one Wine prefix every Wine test shares, with the
#                  fonts installed and registered
# Where python3-fonttools or wine is missing, the fixture says so and the tests skip with the reason.
find_package(GTest REQUIRED)
find_package(X11 REQUIRED)

set(LUMARQ_STANDIN_FONTS ${CMAKE_BINARY_DIR}/standin-fonts)
set(LUMARQ_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

add_test(NAME standin_fonts COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/standin_fonts.py ${LUMARQ_STANDIN_FONTS})
set_tests_properties(standin_fonts PROPERTIES FIXTURES_SETUP standin_fonts TIMEOUT 120 SKIP_RETURN_CODE 77)
add_test(NAME wine_prefix COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh ${LUMARQ_WINE_PREFIX} ${LUMARQ_STANDIN_FONTS})
# Every Wine test shares the prefix's server and ends it: they run one at a time.
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix FIXTURES_REQUIRED standin_fonts
  TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK full_render)

if(NOT LUMARQ_EXE)
  set(LUMARQ_EXE "")
endif()
add_executable(wine_compare_test ${CMAKE_CURRENT_LIST_DIR}/wine_compare_test.cpp ${CMAKE_CURRENT_LIST_DIR}/window_process.cpp)
target_link_libraries(wine_compare_test PRIVATE still_fixture X11::X11 GTest::gtest_main)
target_compile_options(wine_compare_test PRIVATE ${LUMARQ_WARNINGS})
target_compile_definitions(wine_compare_test PRIVATE
  FONT_DIR="${LUMARQ_STANDIN_FONTS}"
  WINE_PREFIX="${LUMARQ_WINE_PREFIX}"
  WINDOWS_BUILD_DIR="${CMAKE_BINARY_DIR}/windows"
  LUMARQ_EXE="${LUMARQ_EXE}")
add_dependencies(wine_compare_test lumarq-atlas)
if(TARGET lumarq_windows)
  add_dependencies(wine_compare_test lumarq_windows)
endif()
add_test(NAME wine_atlas COMMAND wine_compare_test --gtest_filter=Drawings/GdiAtlas.*)
set_tests_properties(wine_atlas PROPERTIES
  FIXTURES_REQUIRED "standin_fonts;wine_prefix" RESOURCE_LOCK full_render
  ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
set_tests_properties(wine_atlas PROPERTIES TIMEOUT 600)
# lumarq.exe's window under Wine after two frames against lumarq-still's first pass: two full frames
# on the Windows side and one pass on the Linux side, so it waits long on a busy machine.
add_test(NAME wine_window COMMAND wine_compare_test --gtest_filter=WindowsWindow.*)
lumarq_work_timeout(wine_window_limit 3 300)
set_tests_properties(wine_window PROPERTIES
  FIXTURES_REQUIRED "standin_fonts;wine_prefix" RESOURCE_LOCK full_render TIMEOUT ${wine_window_limit}
  ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
