# Copies of lumarq-atlas.exe whose GDI drawing carries one deliberate fault each, for the test that
# compares the GDI atlas with the FreeType one: it must tell every one of them from the real drawing.
#   lettering-em      the lettering's height asked as the em height (negative) instead of the cell
#   symbols-em        the same fault for the symbols
#   lettering-symbol  the lettering asked in the symbol character set
#   symbols-ansi      the symbols asked in the ANSI character set, as if Webdings were a text font
set(gdi_source ${CMAKE_SOURCE_DIR}/src/atlas/draw_gdi.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${gdi_source})
file(READ ${gdi_source} gdi_text)
set(mutants
  "lettering-em|CreateFontA(128,|CreateFontA(-128,"
  "symbols-em|CreateFontA(512,|CreateFontA(-512,"
  "lettering-symbol|FALSE, ANSI_CHARSET,|FALSE, SYMBOL_CHARSET,"
  "symbols-ansi|FALSE, SYMBOL_CHARSET,|FALSE, ANSI_CHARSET,")
foreach(mutant IN LISTS mutants)
  string(REPLACE "|" ";" fields "${mutant}")
  list(GET fields 0 name)
  list(GET fields 1 from)
  list(GET fields 2 to)
  string(FIND "${gdi_text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "draw_gdi.cpp no longer holds \"${from}\": update the ${name} fault in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  string(REPLACE "${from}" "${to}" faulty "${gdi_text}")
  set(faulty_source ${CMAKE_BINARY_DIR}/mutants/draw_gdi_${name}.cpp)
  file(CONFIGURE OUTPUT ${faulty_source} CONTENT "${faulty}" @ONLY)
  add_executable(lumarq-atlas-${name} src/app/atlas_file_windows.cpp ${faulty_source})
  target_link_options(lumarq-atlas-${name} PRIVATE -static -static-libgcc -static-libstdc++)
  target_link_libraries(lumarq-atlas-${name} PRIVATE lumarq_atlas gdiplus gdi32 user32)
endforeach()
