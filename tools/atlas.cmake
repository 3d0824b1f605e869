# The PNG writer shared by lumarq's tools, and lumarq-atlas, which writes the glyph atlas as a PNG.
find_package(PNG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)

add_library(lumarq_png STATIC ${CMAKE_CURRENT_LIST_DIR}/png_write.cpp)
target_include_directories(lumarq_png PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(lumarq_png PUBLIC PNG::PNG)
target_compile_options(lumarq_png PRIVATE ${LUMARQ_WARNINGS})

add_executable(lumarq-atlas ${CMAKE_CURRENT_LIST_DIR}/atlas_png.cpp)
target_link_libraries(lumarq-atlas PRIVATE lumarq_glyphs lumarq_png CLI11::CLI11)
target_compile_options(lumarq-atlas PRIVATE ${LUMARQ_WARNINGS})
