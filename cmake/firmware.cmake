# Firmware build for the STM32F373C8 (the `firmware` preset, cross-compiled
# with cmake/arm-none-eabi.cmake):
#   korvel.elf/.bin/.hex/.map  the image, with a size report and a budget
#                              check on every build
#   korvel_logic_tests.elf     the pure-logic suites on the recording board,
#                              run under QEMU (mps2-an386, Cortex-M4F)
# and the tests of both (ctest --preset firmware).

# Flags: korvel_firmware_flags (cmake/variants.cmake).

# Budgets (bytes): what the image may use of the chip's 64 KB flash and
# 16 KB SRAM (RAM counts .data, .bss and the reserved heap and stack).
set(KORVEL_FLASH_BUDGET 49152)
set(KORVEL_RAM_BUDGET 14336)

find_program(KORVEL_NM arm-none-eabi-nm REQUIRED)

# ---- The image ----------------------------------------------------------------
set(KORVEL_LINK_SCRIPT ${CMAKE_SOURCE_DIR}/Core/Startup/STM32F373C8_FLASH.ld)

korvel_firmware(korvel EXECUTABLE BOARD chip)
set_target_properties(korvel PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${KORVEL_LINK_SCRIPT})
target_link_options(korvel PRIVATE
    -T${KORVEL_LINK_SCRIPT}
    -Wl,-Map=${CMAKE_BINARY_DIR}/korvel.map
    -Wl,--print-memory-usage)

add_custom_command(TARGET korvel POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:korvel> ${CMAKE_BINARY_DIR}/korvel.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:korvel> ${CMAKE_BINARY_DIR}/korvel.hex
    BYPRODUCTS ${CMAKE_BINARY_DIR}/korvel.bin ${CMAKE_BINARY_DIR}/korvel.hex ${CMAKE_BINARY_DIR}/korvel.map
    VERBATIM)

# Runs on every build, even when the image is up to date, and fails the
# build when a budget is exceeded.
add_custom_target(korvel_size ALL
    COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:korvel> -DNM=${KORVEL_NM}
            -DFLASH_BUDGET=${KORVEL_FLASH_BUDGET} -DRAM_BUDGET=${KORVEL_RAM_BUDGET}
            -P ${CMAKE_SOURCE_DIR}/cmake/firmware-size.cmake
    DEPENDS korvel
    VERBATIM)

# Stack bound and allocation check of the image, on every build.
include(cmake/stack-check.cmake)

# ---- Tests ----------------------------------------------------------------------
enable_testing()

# The built image: vector table words against the handlers' addresses.
add_test(NAME image_vector_table
    COMMAND ${CMAKE_COMMAND} -DELF=$<TARGET_FILE:korvel> -DBIN=${CMAKE_BINARY_DIR}/korvel.bin -DNM=${KORVEL_NM}
            -P ${CMAKE_SOURCE_DIR}/tests/target/check_image.cmake)

# The logic suites on the Cortex-M4F under QEMU.
add_subdirectory(tests/target)

# The cost of a frame on the Cortex-M4F under QEMU (make bench).
add_subdirectory(bench)
