# Turns text files into a C++ source that holds each as a null-terminated char array, so the
# shaders travel inside the program. Written as a CMake script (run with cmake -P) because a plain
# Debian machine and a Windows build host both have CMake, and neither needs xxd or a custom tool.
#
#   cmake -DOUT=file.cpp -DNAMES="a;b" -DFILES="a.frag;b.frag" -P EmbedText.cmake
if(NOT DEFINED OUT)
  function(embed_text_files out)
    set(names "")
    set(files "")
    foreach(pair IN LISTS ARGN)
      string(REPLACE "=" ";" pair "${pair}")
      list(GET pair 0 name)
      list(GET pair 1 file)
      list(APPEND names ${name})
      list(APPEND files ${file})
    endforeach()
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DNAMES=${names}" "-DFILES=${files}"
              -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      DEPENDS ${files} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      COMMENT "Embedding shader texts"
      VERBATIM)
  endfunction()
  return()
endif()

set(text "// Generated from the files under shaders/ by cmake/EmbedText.cmake; edit those instead.\n")
list(LENGTH NAMES count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET NAMES ${i} name)
  list(GET FILES ${i} file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" hex "${hex}")
  string(APPEND text "extern const char ${name}[];\nconst char ${name}[] = {\n${hex}0x00};\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
