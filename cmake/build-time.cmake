# Writes the header with the firmware's build time (cmake -P), seconds since
# 1970-01-01 00:00:00 UTC, as the start-up screen shows it.
#   -DOUT=korvel_build_time.h -DEPOCH=seconds (empty: now)
# The file is left alone when its value is already the one to write, so that
# nothing is compiled again for it.
if(NOT DEFINED OUT)
    message(FATAL_ERROR "build-time.cmake: -DOUT=header missing")
endif()
if("${EPOCH}" STREQUAL "")
    string(TIMESTAMP EPOCH "%s" UTC)
endif()
if(NOT EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "build-time.cmake: '${EPOCH}' is not a number of seconds")
endif()
set(text "// Made by the build (cmake/build-time.cmake).\n#pragma once\n#define KORVEL_BUILD_EPOCH ${EPOCH}\n")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
    if(old STREQUAL text)
        return()
    endif()
endif()
file(WRITE "${OUT}" "${text}")
