# Tests of the glyph atlas: the distance transform, the Linux drawing, the font choice, the upload.
find_package(GTest REQUIRED)

function(lumarq_atlas_test name)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest)
  target_compile_options(${name} PRIVATE ${LUMARQ_WARNINGS})
endfunction()

lumarq_atlas_test(atlas_distance_test lumarq_atlas GTest::gtest_main)
lumarq_atlas_test(atlas_draw_test lumarq_glyphs GTest::gtest_main)
lumarq_atlas_test(atlas_upload_test lumarq_headless GTest::gtest_main)
lumarq_atlas_test(atlas_fonts_test lumarq_headless)
add_test(NAME atlas_distance COMMAND atlas_distance_test)
add_test(NAME atlas_draw COMMAND atlas_draw_test)
add_test(NAME atlas_upload COMMAND atlas_upload_test)
set_tests_properties(atlas_distance atlas_draw atlas_upload PROPERTIES TIMEOUT 120)
set_tests_properties(atlas_upload PROPERTIES ENVIRONMENT MESA_SHADER_CACHE_DISABLE=true)

# Font configurations, each with its own cache since the scan rules change what is cached:
#   pinned    the set-up's fonts with the system's rules: the stand-ins beat fontconfig's default
#   renamed   DejaVu Sans and Serif posing as the Windows fonts, which then win over the stand-ins
#   fallback  DejaVu alone: neither Windows font nor stand-in, so fontconfig's offer is taken
#   empty     no font at all: a white atlas, still uploaded
set(fonts /usr/share/fonts/truetype)
set(fontconfig_dir ${CMAKE_CURRENT_BINARY_DIR}/atlas-fontconfig)
function(lumarq_font_config name body)
  file(WRITE ${fontconfig_dir}/${name}.conf
    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
    "<fontconfig>\n  <cachedir>${fontconfig_dir}/cache-${name}</cachedir>\n${body}</fontconfig>\n")
endfunction()
set(rename_rule [[
  <match target="scan">
    <test name="family"><string>@from@</string></test>
    <edit name="family" mode="assign"><string>@to@</string></edit>
  </match>
]])
set(from "DejaVu Sans")
set(to "Bahnschrift")
string(CONFIGURE "${rename_rule}" rename_sans @ONLY)
set(from "DejaVu Serif")
set(to "Webdings")
string(CONFIGURE "${rename_rule}" rename_serif @ONLY)
lumarq_font_config(pinned "  <dir>${fonts}/dejavu</dir>\n  <dir>${fonts}/opendin</dir>\n  <dir>${fonts}/ancient-scripts</dir>\n  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n")
lumarq_font_config(renamed "  <dir>${fonts}/dejavu</dir>\n  <dir>${fonts}/opendin</dir>\n  <dir>${fonts}/ancient-scripts</dir>\n${rename_sans}${rename_serif}")
lumarq_font_config(fallback "  <dir>${fonts}/dejavu</dir>\n")
lumarq_font_config(empty "")

set(font_cases
  "pinned|OSP-DIN|Symbola"
  "renamed|DejaVuSans.ttf|DejaVuSerif.ttf"
  "fallback|DejaVu|DejaVu"
  "empty|none|none")
foreach(case IN LISTS font_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 config)
  list(GET fields 1 lettering)
  list(GET fields 2 symbols)
  add_test(NAME atlas_fonts_${config} COMMAND atlas_fonts_test ${lettering} ${symbols})
  set_tests_properties(atlas_fonts_${config} PROPERTIES TIMEOUT 120 ENVIRONMENT
    "MESA_SHADER_CACHE_DISABLE=true;FONTCONFIG_FILE=${fontconfig_dir}/${config}.conf")
endforeach()

# The PNG writer and the lumarq-atlas command.
lumarq_atlas_test(atlas_png_test lumarq_image GTest::gtest_main)
target_compile_definitions(atlas_png_test PRIVATE LUMARQ_ATLAS_COMMAND="$<TARGET_FILE:lumarq-atlas>")
add_dependencies(atlas_png_test lumarq-atlas)
add_test(NAME atlas_png COMMAND atlas_png_test)
set_tests_properties(atlas_png PROPERTIES TIMEOUT 120)
