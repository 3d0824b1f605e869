# Install for a cluster: `cmake --install build --prefix /shared/lumarq` puts the programs in bin/
# and their manual pages in share/man/man1/; `cpack -G DEB` in build/ makes the same tree into a
# Debian package for a container image. Nothing installed refers to the build tree: the shaders are
# program text, the fonts come from fontconfig, and lumarq-slurm finds the programs beside itself.
include(GNUInstallDirs)

# build/ holds every program, lumarq-slurm included, so that build/ on PATH works as an install does.
# Its job scripts go beside it, where it looks for them.
set(LUMARQ_JOB_SCRIPTS lumarq-farm.sh lumarq-task.sh lumarq-merge-job.sh lumarq-features.sh)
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

# lumarq reads no arguments at all, so its manual page is written by hand; every other page is
# generated from the program's own --help and --version, so it cannot drift from the program.
install(FILES ${CMAKE_SOURCE_DIR}/docs/lumarq.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages "")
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
    else()
      set(binary ${CMAKE_BINARY_DIR}/${program})
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --output=${page} ${binary}
      DEPENDS ${binary}
      COMMENT "Manual page ${program}.1 from ${program} --help"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no manual pages are built or installed (tools/setup.sh installs it)")
endif()

# The Debian package. Its dependencies come from the libraries the programs link (dpkg-shlibdeps),
# plus what the programs load or need without linking: Mesa's EGL and software rasteriser, and the
# fonts, since a node with other fonts draws another picture that will not merge.
set(CPACK_PACKAGE_NAME lumarq)
set(CPACK_PACKAGE_VENDOR lumarq)
set(CPACK_PACKAGE_CONTACT "lumarq developers <lumarq@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "path-traced still picture of a railway compartment, on one machine or a cluster")
set(CPACK_PACKAGE_DESCRIPTION "lumarq path-traces one still picture progressively in a GLSL fragment shader. lumarq shows it in a fullscreen window; lumarq-still renders it to files headlessly; lumarq-merge adds sums drawn on several machines; lumarq-slurm farms one picture over a Slurm cluster.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libegl-mesa0, libgl1-mesa-dri, fonts-opendin, fonts-symbola")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client, parallel")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
