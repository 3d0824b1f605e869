# Install for a cluster: `cmake --install build --prefix /shared/lumarq` puts the programs in bin/
# and their manual pages in share/man/man1/; `cpack -G DEB` in build/ makes the same tree into a
# Debian package for a container image. Nothing installed refers to the build tree: the shaders are
# program text, the fonts come from fontconfig, and lumarq-slurm finds the programs beside itself.
include(GNUInstallDirs)

# build/ holds every program, lumarq-slurm included, so that build/ on PATH works as an install does.
# Its job scripts go beside it, where it looks for them.
set(LUMARQ_JOB_SCRIPTS lumarq-farm.sh lumarq-task.sh lumarq-merge-job.sh)
configure_file(${CMAKE_SOURCE_DIR}/tools/slurm/lumarq-slurm ${CMAKE_BINARY_DIR}/lumarq-slurm COPYONLY)
foreach(script IN LISTS LUMARQ_JOB_SCRIPTS)
  configure_file(${CMAKE_SOURCE_DIR}/tools/slurm/${script} ${CMAKE_BINARY_DIR}/${script} COPYONLY)
  list(APPEND job_scripts ${CMAKE_BINARY_DIR}/${script})
endforeach()

install(TARGETS lumarq lumarq-still lumarq-merge lumarq-atlas RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/lumarq-slurm DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${job_scripts} DESTINATION ${CMAKE_INSTALL_BINDIR})
if(LUMARQ_EXE)
  # Not a program of this system: a folder of its own, to copy to a Windows machine.
  install(FILES ${LUMARQ_EXE} DESTINATION ${CMAKE_INSTALL_DATADIR}/lumarq/windows OPTIONAL)
endif()

# Manual pages, compressed as Debian ships them. lumarq takes no options but --help and --version,
# so its page is written by hand; every other page takes its synopsis, description and options from the program's
# own --help and --version (so they cannot drift from the program) and its environment, files,
# examples and the rest from docs/man/PROGRAM.h2m. The uncompressed pages stay in build/man for
# `man -l`.
find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
set(man_dir ${CMAKE_BINARY_DIR}/man)
set(man_pages "")
function(lumarq_compressed_page page)
  add_custom_command(OUTPUT ${man_dir}/${page}.gz
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${GZIP} ${man_dir}/${page} ${man_dir}/${page}.gz
    DEPENDS ${man_dir}/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  set(man_pages ${man_pages} ${man_dir}/${page}.gz PARENT_SCOPE)
endfunction()

add_custom_command(OUTPUT ${man_dir}/lumarq.1
  COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/lumarq.1 ${man_dir}/lumarq.1
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/lumarq.1
  VERBATIM)
lumarq_compressed_page(lumarq.1)
if(HELP2MAN)
  foreach(entry IN ITEMS
      "lumarq-still|render lumarq's picture to files with no display"
      "lumarq-merge|add lumarq sum files drawn on several machines into one"
      "lumarq-atlas|write lumarq's glyph atlas as a PNG"
      "lumarq-slurm|render one lumarq picture as Slurm jobs")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    if(TARGET ${program})
      set(binary $<TARGET_FILE:${program}>)
      set(program_file ${binary})
    else()
      set(program_file ${CMAKE_BINARY_DIR}/${program})
      # lumarq-slurm's --help lists its options under no "Options:" heading, which help2man needs
      # to make an OPTIONS section of them: the page is made from its words with one put in.
      set(binary ${man_dir}/${program}-help)
      file(WRITE ${binary} "#!/bin/sh\n"
        "text=$(\"${program_file}\" \"$@\") || exit\n"
        "printf '%s\\n' \"$text\" | sed '0,/^  --/s/^  --/Options:\\n  --/'\n")
      file(CHMOD ${binary} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
    set(include ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
    add_custom_command(OUTPUT ${man_dir}/${program}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --include=${include}
              --output=${man_dir}/${program}.1 ${binary}
      DEPENDS ${program_file} ${include}
      COMMENT "Manual page ${program}.1 from ${program} --help and docs/man/${program}.h2m"
      VERBATIM)
    lumarq_compressed_page(${program}.1)
  endforeach()
else()
  message(WARNING "help2man not found: only lumarq's manual page is built and installed (tools/setup.sh installs it)")
endif()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# What Debian puts beside every package's files: its copyright and its changelog, compressed.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${GZIP} ${CMAKE_SOURCE_DIR}/debian/changelog
          ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog
  VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies come from the libraries the programs link (dpkg-shlibdeps),
# plus what the programs load or need without linking: Mesa's EGL and software rasteriser, and the
# fonts, since a node with other fonts draws another picture that will not merge.
set(CPACK_PACKAGE_NAME lumarq)
set(CPACK_PACKAGE_VENDOR lumarq)
set(CPACK_PACKAGE_CONTACT "lumarq developers <lumarq@lumarq.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "path-traced still picture of a railway compartment, on one machine or a cluster")
# Lines of at most 80 columns, as a terminal shows them.
set(CPACK_PACKAGE_DESCRIPTION "lumarq path-traces one still picture progressively in a GLSL fragment shader.
lumarq shows it in a fullscreen window; lumarq-still renders it to files
headlessly; lumarq-merge adds sums drawn on several machines; lumarq-slurm
farms one picture over a Slurm cluster.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libegl-mesa0, libgl1-mesa-dri, fonts-opendin, fonts-symbola")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client, parallel")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
