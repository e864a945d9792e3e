# Writes the header with the commit the sources were built from (cmake -P),
# for korvel-sim --version: the abbreviated hash, with "+changes" when the
# work tree differs from it, or "unknown" outside a git work tree (a tree from
# `git archive`).
#   -DOUT=korvel_commit.h -DSRC=source folder
# The file is left alone when its text is already the one to write.
if(NOT DEFINED OUT OR NOT DEFINED SRC)
    message(FATAL_ERROR "commit.cmake: -DOUT=header -DSRC=folder missing")
endif()
set(commit "unknown")
find_program(GIT git)
if(GIT)
    execute_process(COMMAND ${GIT} -C ${SRC} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE hash RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
        set(commit "${hash}")
        execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
        if(rc EQUAL 0 AND NOT changes STREQUAL "")
            string(APPEND commit "+changes")
        endif()
    endif()
endif()
set(text "// Made by the build (cmake/commit.cmake).\n#pragma once\n#define KORVEL_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
    if(old STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${text}")
