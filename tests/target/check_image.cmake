# Checks the built firmware image (cmake -P): the 98 words of the vector
# table at the start of korvel.bin against the handler addresses in the ELF's
# symbol table.
#   -DELF=korvel.elf -DBIN=korvel.bin -DNM=arm-none-eabi-nm

set(errors "")
macro(fail msg)
    string(APPEND errors "\n  ${msg}")
endmacro()

# ---- Symbols ----------------------------------------------------------------------
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
foreach(line IN LISTS nm_lines)
    if(line MATCHES "^([0-9a-fA-F]+) ([A-Za-z]) (.+)$")
        set(sym_${CMAKE_MATCH_3} ${CMAKE_MATCH_1})
        set(type_${CMAKE_MATCH_3} ${CMAKE_MATCH_2})
    endif()
endforeach()

function(symbol_value name out)
    if(NOT DEFINED sym_${name})
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    math(EXPR v "0x${sym_${name}}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out} ${v} PARENT_SCOPE)
endfunction()

function(hex v out)
    math(EXPR h "${v}" OUTPUT_FORMAT HEXADECIMAL)
    set(${out} ${h} PARENT_SCOPE)
endfunction()

# ---- The table ----------------------------------------------------------------------
file(SIZE ${BIN} bin_size)
if(bin_size LESS 392)
    message(FATAL_ERROR "${BIN}: ${bin_size} bytes, shorter than the vector table")
endif()
file(READ ${BIN} table HEX LIMIT 392)
set(words "")
foreach(i RANGE 0 97)
    math(EXPR at "${i} * 8")
    string(SUBSTRING "${table}" ${at} 8 le)
    string(SUBSTRING "${le}" 6 2 b3)
    string(SUBSTRING "${le}" 4 2 b2)
    string(SUBSTRING "${le}" 2 2 b1)
    string(SUBSTRING "${le}" 0 2 b0)
    math(EXPR w "0x${b3}${b2}${b1}${b0}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND words ${w})
endforeach()

symbol_value(g_pfnVectors table_addr)
if(NOT table_addr STREQUAL "0x8000000")
    fail("g_pfnVectors at '${table_addr}', not at the start of flash 0x8000000")
endif()

# Word 0: the initial stack pointer, the top of the 16 KB SRAM.
list(GET words 0 w0)
symbol_value(_estack estack)
if(NOT w0 STREQUAL "0x20004000" OR NOT estack STREQUAL "0x20004000")
    fail("word 0 is ${w0} and _estack ${estack}; both must be 0x20004000")
endif()

# Expected content of words 1..97: a handler name, or 0 for a reserved word.
set(expect_1 Reset_Handler)
set(expect_2 NMI_Handler)
set(expect_3 HardFault_Handler)
set(expect_4 MemManage_Handler)
set(expect_5 BusFault_Handler)
set(expect_6 UsageFault_Handler)
set(expect_11 SVC_Handler)
set(expect_12 DebugMon_Handler)
set(expect_14 PendSV_Handler)
set(expect_15 SysTick_Handler)
foreach(w 7 8 9 10 13)
    set(expect_${w} 0)
endforeach()
foreach(line RANGE 0 81)
    math(EXPR w "16 + ${line}")
    set(expect_${w} Default_Handler)
endforeach()
foreach(line 46 47 48 49 52 53 65 66 67 68 69 70 71 72 73 77 79 80)
    math(EXPR w "16 + ${line}")
    set(expect_${w} 0)
endforeach()
set(expect_29 DMA1_Channel3_IRQHandler)  # line 13
set(expect_33 DMA1_Channel7_IRQHandler)  # line 17
set(expect_51 SPI1_IRQHandler)           # line 35
set(expect_54 USART2_IRQHandler)         # line 38
set(expect_77 SDADC1_IRQHandler)         # line 61

symbol_value(Default_Handler default_addr)
foreach(w RANGE 1 97)
    list(GET words ${w} got)
    set(name ${expect_${w}})
    if(name STREQUAL "0")
        if(NOT got STREQUAL "0x0")
            fail("word ${w} is ${got}, a reserved word must be 0")
        endif()
        continue()
    endif()
    symbol_value(${name} addr)
    if(addr STREQUAL "")
        fail("word ${w}: no symbol ${name} in the image")
        continue()
    endif()
    # Thumb code: the vector holds the address with bit 0 set.
    math(EXPR want "${addr} | 1")
    hex(${want} want)
    if(NOT got STREQUAL want)
        fail("word ${w} is ${got}, ${name} is at ${addr} (expected ${want})")
    endif()
    # A handler of its own must not be the weak alias of the default one.
    if(NOT name STREQUAL "Default_Handler" AND addr STREQUAL default_addr)
        fail("word ${w}: ${name} is not defined by the firmware and falls back to Default_Handler")
    endif()
endforeach()

if(errors)
    message(FATAL_ERROR "vector table of ${BIN} does not match ${ELF}:${errors}")
endif()
message(STATUS "vector table: 98 words match (SP 0x20004000, Reset_Handler ${sym_Reset_Handler}, 23 reserved words zero)")
