# The ways the firmware is compiled, each in one place:
#   korvel_host_flags      host programs and libraries (warnings, numerics,
#                          the sanitizers of the `host` and `fuzz` presets)
#   korvel_cpu             the Cortex-M4F with its FPU, hard-float ABI
#   korvel_chip_flags      code for the chip: korvel_cpu, warnings, numerics,
#                          no exceptions, sections for --gc-sections, newlib nano
#   korvel_firmware_flags  the firmware's own code on the chip: also no RTTI
#                          and no thread-safe statics
#   korvel_firmware(NAME STATIC|EXECUTABLE BOARD b)
#                          the firmware's sources on one board: sim (the
#                          simulated board), regfile (the chip layer over a
#                          register file in RAM, host), rec (the recording
#                          board, chip) or chip (the image)
#   korvel_gather_sections(TARGET LIBRARY PREFIX)
#                          a host link script that gathers a library's .data
#                          and .bss between symbols, for resets
# Included by the top CMakeLists.txt after cmake/sources.cmake.

# Numerics must give the same bits on both machines: no contraction of a*b+c
# into a fused multiply-add, no fast-math, and char is unsigned as on the chip.
set(KORVEL_COMMON_FLAGS -Wall -Wextra -funsigned-char -ffp-contract=off -fno-fast-math)
if(KORVEL_ADC1_PCLK2_DIV6)
    list(APPEND KORVEL_COMMON_FLAGS -DKORVEL_ADC1_PCLK2_DIV6=1)
endif()

if(CMAKE_CROSSCOMPILING)
    add_library(korvel_cpu INTERFACE)
    target_compile_options(korvel_cpu INTERFACE ${KORVEL_CPU_FLAGS})
    target_link_options(korvel_cpu INTERFACE ${KORVEL_CPU_FLAGS})

    add_library(korvel_chip_flags INTERFACE)
    target_link_libraries(korvel_chip_flags INTERFACE korvel_cpu)
    # -g: the image carries its DWARF for the debugger (korvel-sim --gdb);
    # debug sections are not loaded, the flashed bytes stay the same.
    target_compile_options(korvel_chip_flags INTERFACE ${KORVEL_COMMON_FLAGS}
        -fno-exceptions -ffunction-sections -fdata-sections -g)
    target_link_options(korvel_chip_flags INTERFACE --specs=nano.specs -nostartfiles "SHELL:-u _printf_float"
        -Wl,--gc-sections)

    add_library(korvel_firmware_flags INTERFACE)
    target_link_libraries(korvel_firmware_flags INTERFACE korvel_chip_flags)
    target_compile_options(korvel_firmware_flags INTERFACE -fno-rtti -fno-threadsafe-statics)
else()
    option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
    add_library(korvel_host_flags INTERFACE)
    target_compile_options(korvel_host_flags INTERFACE ${KORVEL_COMMON_FLAGS})
    if(KORVEL_SANITIZE)
        target_compile_options(korvel_host_flags INTERFACE
            -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
        target_link_options(korvel_host_flags INTERFACE -fsanitize=address,undefined)
    endif()
endif()

# ---- The build time on the start-up screen ---------------------------------------
# SOURCE_DATE_EPOCH when it is set (as the configuration sees it), so that the
# same sources give the same image; otherwise the time at which the firmware's
# sources (Core/, Platform/) were last built: the header is written again
# whenever one of them changes.
set(KORVEL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT KORVEL_SOURCE_DATE_EPOCH STREQUAL "" AND NOT KORVEL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH='${KORVEL_SOURCE_DATE_EPOCH}': not a number of seconds")
endif()
set(KORVEL_BUILD_TIME_HEADER ${CMAKE_BINARY_DIR}/generated/korvel_build_time.h)
set(_inputs)
foreach(f IN LISTS KORVEL_FW_SOURCES KORVEL_FW_HEADERS KORVEL_CHIP_SOURCES KORVEL_CHIP_HEADERS
                   KORVEL_STARTUP_SOURCES KORVEL_HOSTED_HEADERS KORVEL_SIM_SOURCES KORVEL_SIM_HEADERS
                   KORVEL_REC_SOURCES KORVEL_REC_HEADERS)
    list(APPEND _inputs ${f})
endforeach()
add_custom_command(OUTPUT ${KORVEL_BUILD_TIME_HEADER}
    COMMAND ${CMAKE_COMMAND} -DOUT=${KORVEL_BUILD_TIME_HEADER} -DEPOCH=${KORVEL_SOURCE_DATE_EPOCH}
            -P ${CMAKE_SOURCE_DIR}/cmake/build-time.cmake
    DEPENDS ${_inputs} ${CMAKE_SOURCE_DIR}/cmake/build-time.cmake
    COMMENT "Build time of the firmware"
    VERBATIM)
add_custom_target(korvel_build_time DEPENDS ${KORVEL_BUILD_TIME_HEADER})

# ---- The firmware on a board -----------------------------------------------------
function(korvel_firmware name kind)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "BOARD" "")
    set(sources ${KORVEL_FW_SOURCES})
    set(includes ${KORVEL_FW_INCLUDES})
    set(hosted ON)
    if(arg_BOARD STREQUAL "sim")
        list(APPEND includes ${CMAKE_SOURCE_DIR}/Platform/sim/include)
    elseif(arg_BOARD STREQUAL "rec")
        list(APPEND includes ${CMAKE_SOURCE_DIR}/Platform/rec/include)
    elseif(arg_BOARD STREQUAL "regfile" OR arg_BOARD STREQUAL "chip")
        list(APPEND sources ${KORVEL_CHIP_SOURCES})
        list(APPEND includes ${CMAKE_SOURCE_DIR}/Platform/chip/include ${CMAKE_SOURCE_DIR}/Platform/chip)
        if(arg_BOARD STREQUAL "chip")
            list(APPEND sources ${KORVEL_STARTUP_SOURCES})
            set(hosted OFF)
        endif()
    else()
        message(FATAL_ERROR "korvel_firmware(${name}): BOARD sim, regfile, rec or chip, not '${arg_BOARD}'")
    endif()
    if(arg_BOARD MATCHES "^(sim|regfile)$" AND CMAKE_CROSSCOMPILING)
        message(FATAL_ERROR "korvel_firmware(${name}): board ${arg_BOARD} is built on the host")
    elseif(arg_BOARD MATCHES "^(rec|chip)$" AND NOT CMAKE_CROSSCOMPILING)
        message(FATAL_ERROR "korvel_firmware(${name}): board ${arg_BOARD} is built for the chip")
    endif()

    if(kind STREQUAL "EXECUTABLE")
        add_executable(${name} ${sources})
    elseif(kind STREQUAL "STATIC")
        add_library(${name} STATIC ${sources})
    else()
        message(FATAL_ERROR "korvel_firmware(${name}): STATIC or EXECUTABLE, not '${kind}'")
    endif()
    target_include_directories(${name} PUBLIC ${includes})
    if(CMAKE_CROSSCOMPILING)
        target_link_libraries(${name} PRIVATE korvel_firmware_flags)
    else()
        target_link_libraries(${name} PRIVATE korvel_host_flags)
    endif()
    if(arg_BOARD STREQUAL "regfile")
        target_compile_definitions(${name} PUBLIC KORVEL_CHIP_REGFILE)
    endif()
    # A hosted firmware runs under a program with its own main.
    if(hosted)
        target_compile_definitions(${name} PRIVATE main=korvel_firmware_main)
    endif()
    set_source_files_properties(${CMAKE_SOURCE_DIR}/Core/Src/app_teksty.cpp TARGET_DIRECTORY ${name}
        PROPERTIES COMPILE_OPTIONS "-include;${KORVEL_BUILD_TIME_HEADER}")
    add_dependencies(${name} korvel_build_time)
endfunction()

# ---- Host link scripts that gather a library's data ------------------------------
# The script is made for the library's file name, and the link fails with one
# message when it gathered nothing (the library not linked as an archive, say).
function(korvel_gather_sections target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "LIBRARY;PREFIX" "")
    set(KORVEL_GATHER_PREFIX ${arg_PREFIX})
    set(KORVEL_GATHER_ARCHIVE "$<TARGET_FILE_NAME:${arg_LIBRARY}>")
    set(script ${CMAKE_BINARY_DIR}/link/${arg_PREFIX}-sections.ld)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/host-sections.ld.in ${script}.in @ONLY)
    file(GENERATE OUTPUT ${script} INPUT ${script}.in)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_link_options(${target} INTERFACE "-Wl,-T,${script}")
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${script})
    else()
        target_link_options(${target} PRIVATE "-Wl,-T,${script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    endif()
endfunction()
