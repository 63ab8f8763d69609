# Writes the header that tells the agent its version: the project's, and the commit it was built
# from when the sources are a git checkout (with "-dirty" when tracked files differ from it).
# Run at every build, so that the commit is never one from an earlier build; the header is
# rewritten only when its text changes, so an unchanged one rebuilds nothing.
#
#   cmake -DVERSION=1.0.0 -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P version_header.cmake

set(text "${VERSION}")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE commit RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
    string(APPEND text " (${commit})")
  endif()
endif()

set(header "// Made by cmake/version_header.cmake at build time.\n#pragma once\n#define QELVA_AGENT_VERSION \"${text}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} current)
endif()
if(NOT current STREQUAL header)
  file(WRITE ${OUTPUT} "${header}")
endif()
