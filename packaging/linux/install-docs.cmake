# Runs when the project is installed (cmake --install, or CPack staging the package): the manual
# page, the README, the copyright file and the changelog where Debian's conventions put them,
# compressed as they want them (gzip -9 without name or time stamp, so that the same sources give
# the same package).
#
# Set by the install rule that includes this file: QELVA_SOURCE_DIR (the project's root),
# QELVA_BINARY_DIR (where the compressed files are made), QELVA_MANDIR and QELVA_DOCDIR (relative
# to the prefix unless absolute).

find_program(gzip_program gzip REQUIRED)
function(qelva_install_gzipped source destination name)
  set(compressed "${QELVA_BINARY_DIR}/${name}")
  execute_process(COMMAND ${gzip_program} -9 -n -c "${source}" OUTPUT_FILE "${compressed}"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: ${failed}")
  endif()
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${compressed}")
endfunction()

qelva_install_gzipped("${QELVA_SOURCE_DIR}/packaging/linux/qelva-agent.8" "${QELVA_MANDIR}/man8" qelva-agent.8.gz)
qelva_install_gzipped("${QELVA_SOURCE_DIR}/README.md" "${QELVA_DOCDIR}" README.md.gz)
# A native package (its version is the project's, with no Debian revision): changelog.gz.
qelva_install_gzipped("${QELVA_SOURCE_DIR}/packaging/linux/debian/changelog" "${QELVA_DOCDIR}" changelog.gz)
if(IS_ABSOLUTE "${QELVA_DOCDIR}")
  set(doc_dir "${QELVA_DOCDIR}")
else()
  set(doc_dir "${CMAKE_INSTALL_PREFIX}/${QELVA_DOCDIR}")
endif()
file(INSTALL DESTINATION "${doc_dir}" TYPE FILE FILES "${QELVA_SOURCE_DIR}/packaging/linux/debian/copyright")
