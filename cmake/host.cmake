# Host build: the firmware logic on the simulated board, the tests and the
# simulator program.

# The firmware, unchanged, as a library over the simulated board. Its .data
# and .bss are gathered by the link script below so that a simulated reset
# can restore them. The firmware's main is renamed: the host program has its
# own.
korvel_firmware(korvel_firmware STATIC BOARD sim)

add_library(ksim STATIC ${KORVEL_SIM_SOURCES})
target_include_directories(ksim PUBLIC $<TARGET_PROPERTY:korvel_firmware,INTERFACE_INCLUDE_DIRECTORIES>
                                       ${CMAKE_SOURCE_DIR}/Platform/sim)
target_link_libraries(ksim PRIVATE korvel_host_flags)

# Everything that links the firmware links it through this target.
add_library(korvel_host INTERFACE)
target_link_libraries(korvel_host INTERFACE "$<LINK_GROUP:RESCAN,korvel_firmware,ksim>")
korvel_gather_sections(korvel_host LIBRARY korvel_firmware PREFIX korvel_fw)

# The flashed image the emulated chip's tests run (the firmware preset's).
set(KORVEL_IMAGE ${CMAKE_SOURCE_DIR}/build/firmware/korvel.elf CACHE FILEPATH
    "The firmware image the emulated chip's tests run")

# The simulator program alone (the `sim` preset, make run): no emulated chip,
# tests or benchmarks, so that it needs nothing but the compiler, CMake and
# the simulator's libraries.
option(KORVEL_SIM_ONLY "Only korvel-sim: no emulated chip (Unicorn), tests or benchmarks" OFF)
if(NOT KORVEL_SIM_ONLY)
    add_subdirectory(Tools/emu)
endif()
add_subdirectory(Tools/sim)
if(NOT KORVEL_SIM_ONLY)
    add_subdirectory(bench)

    enable_testing()
    add_subdirectory(tests)

    # libFuzzer targets (clang, `fuzz` preset).
    option(KORVEL_FUZZ "Build the libFuzzer targets of fuzz/" OFF)
    if(KORVEL_FUZZ)
        add_subdirectory(fuzz)
    endif()
endif()
