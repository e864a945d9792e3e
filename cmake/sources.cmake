# The sources of the firmware and of its boards, named one by one. A file
# added to one of these directories must be added here too: korvel_check_listed
# stops the configuration when a directory holds a source no list names.

# The firmware itself: the same files on every board (in the order of the
# image's link, which lays out its flash).
set(KORVEL_FW_SOURCES
    Core/Src/main.cpp
    Core/Src/stm32f3xx_it.cpp
    Core/Src/stm32f3xx_hal_msp.cpp
    Core/Src/system_stm32f3xx.cpp
    Core/Src/app_pomiar.cpp
    Core/Src/app_strnstr.cpp
    Core/Src/app_teksty.cpp
    Core/Src/app_wskaznik.cpp
    Core/lcd/Pantric.cpp
    Core/lcd/Pantric_draw.cpp
    Core/lcd/Pantric_text.cpp
    Core/lcd/font_16x16.cpp
    Core/lcd/font_5x7.cpp
    Core/lcd/graph.cpp
)
set(KORVEL_FW_HEADERS
    Core/Inc/app_czas.h
    Core/Inc/app_skala.h
    Core/Inc/korvel_app.h
    Core/Inc/main.h
    Core/Inc/stm32f3xx_hal_conf.h
    Core/Inc/stm32f3xx_it.h
    Core/lcd/Pantric.h
    Core/lcd/Pantric_fb.h
    Core/lcd/Pantric_text.h
    Core/lcd/ansi.h
    Core/lcd/def.h
    Core/lcd/graph.h
    Platform/include/korvel_pins.h
    Platform/include/korvel_regbits.h
    Platform/include/stm32f3xx_hal.h
)
set(KORVEL_FW_INCLUDES Core/Inc Core/lcd Platform/include)

# The chip: the register-level contract, and the start-up code of the image.
set(KORVEL_CHIP_SOURCES
    Platform/chip/hal_adc.cpp
    Platform/chip/hal_core.cpp
    Platform/chip/hal_dma.cpp
    Platform/chip/hal_gpio.cpp
    Platform/chip/hal_iwdg.cpp
    Platform/chip/hal_rcc.cpp
    Platform/chip/hal_spi.cpp
    Platform/chip/hal_tim.cpp
    Platform/chip/hal_uart.cpp
)
set(KORVEL_CHIP_HEADERS
    Platform/chip/chip_internal.h
    Platform/chip/include/korvel_board.h
    Platform/chip/include/korvel_chip_map.h
    Platform/chip/include/korvel_chip_regs.h
)
set(KORVEL_STARTUP_SOURCES
    Core/Startup/startup_stm32f373c8.cpp
    Core/Startup/syscalls.cpp
)

# The hosted boards' common part, compiled into each of them.
set(KORVEL_HOSTED_SOURCES
    Platform/hosted/hosted_hal.cpp
)
set(KORVEL_HOSTED_HEADERS
    Platform/hosted/hosted_hal.h
    Platform/hosted/hosted_regs.h
)

# The simulated board.
set(KORVEL_SIM_SOURCES
    ${KORVEL_HOSTED_SOURCES}
    Platform/sim/board.cpp
    Platform/sim/board_backdoor.cpp
    Platform/sim/board_events.cpp
    Platform/sim/board_link.cpp
    Platform/sim/hal_sim.cpp
    Platform/sim/input.cpp
    Platform/sim/panel.cpp
    Platform/sim/sim_adc.cpp
)
set(KORVEL_SIM_HEADERS
    Platform/sim/board_internal.h
    Platform/sim/include/input.h
    Platform/sim/include/korvel_board.h
    Platform/sim/include/korvel_board_hal.h
    Platform/sim/include/ksim.h
    Platform/sim/include/ksim_lines.h
    Platform/sim/include/ksim_words.h
    Platform/sim/include/panel.h
)

# The recording board.
set(KORVEL_REC_SOURCES
    ${KORVEL_HOSTED_SOURCES}
    Platform/rec/board.cpp
    Platform/rec/hal_rec.cpp
)
set(KORVEL_REC_HEADERS
    Platform/rec/board.h
    Platform/rec/include/korvel_board.h
    Platform/rec/include/krec.h
)

# The pure-logic suites: run on the host over the simulated board
# (testboard_ksim.cpp) and on the Cortex-M4F over the recording board
# (testboard_rec.cpp).
set(KORVEL_LOGIC_SUITES
    tests/logic/test_extremes.cpp
    tests/logic/test_fastpath.cpp
    tests/logic/test_fonts.cpp
    tests/logic/test_framebuffer.cpp
    tests/logic/test_gauge.cpp
    tests/logic/test_link.cpp
    tests/logic/test_primitives.cpp
    tests/logic/test_ranging.cpp
    tests/logic/test_readout.cpp
    tests/logic/test_setup.cpp
    tests/logic/test_text.cpp
    tests/logic/test_tick.cpp
    tests/logic/testboard.cpp
)

# Every list names its files from the top of the tree.
foreach(_list KORVEL_FW_SOURCES KORVEL_FW_HEADERS KORVEL_FW_INCLUDES KORVEL_CHIP_SOURCES KORVEL_CHIP_HEADERS
              KORVEL_STARTUP_SOURCES KORVEL_HOSTED_SOURCES KORVEL_HOSTED_HEADERS KORVEL_SIM_SOURCES KORVEL_SIM_HEADERS KORVEL_REC_SOURCES
              KORVEL_REC_HEADERS KORVEL_LOGIC_SUITES)
    list(TRANSFORM ${_list} PREPEND ${CMAKE_SOURCE_DIR}/)
endforeach()

# korvel_check_listed(DIR dir... LISTED file... [PATTERNS glob...]): every
# C, C++ and assembly source (or every file matching PATTERNS) in each DIR,
# not its subdirectories, must be one of LISTED, so that a new file is never
# silently left out of the build. Both relative to the calling
# CMakeLists.txt's directory.
function(korvel_check_listed)
    cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "DIR;LISTED;PATTERNS")
    if(NOT arg_PATTERNS)
        set(arg_PATTERNS *.cpp *.cc *.c *.s *.S)
    endif()
    set(listed)
    foreach(f IN LISTS arg_LISTED)
        get_filename_component(f "${f}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND listed "${f}")
    endforeach()
    set(missing)
    foreach(d IN LISTS arg_DIR)
        get_filename_component(d "${d}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        set(globs ${arg_PATTERNS})
        list(TRANSFORM globs PREPEND ${d}/)
        file(GLOB found LIST_DIRECTORIES false ${globs})
        foreach(f IN LISTS found)
            if(NOT f IN_LIST listed)
                file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} "${f}")
                list(APPEND missing "${rel}")
            endif()
        endforeach()
    endforeach()
    if(missing)
        list(JOIN missing "\n  " missing)
        message(FATAL_ERROR "Files in no build list (add each to its list in "
                            "${CMAKE_CURRENT_LIST_FILE}):\n  ${missing}")
    endif()
endfunction()

korvel_check_listed(
    DIR Core/Src Core/lcd Core/Startup Platform/chip Platform/hosted Platform/sim Platform/rec tests/logic
    LISTED ${KORVEL_FW_SOURCES} ${KORVEL_CHIP_SOURCES} ${KORVEL_STARTUP_SOURCES} ${KORVEL_SIM_SOURCES}
           ${KORVEL_REC_SOURCES} ${KORVEL_LOGIC_SUITES}
           tests/logic/testboard_ksim.cpp tests/logic/testboard_rec.cpp)
