# Size report and budget check of the firmware image (cmake -P).
#   -DELF=korvel.elf -DNM=arm-none-eabi-nm -DFLASH_BUDGET=bytes -DRAM_BUDGET=bytes
# Flash: from 0x08000000 to the end of the initial values of .data (the
# last thing the link script puts in flash). RAM: from 0x20000000 to the end
# of the reserved heap and stack (.data, .bss, heap, stack).
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${ELF}")
endif()
foreach(sym _sidata _sdata _edata _sbss _ebss _user_heap_stack_end)
    if(NOT out MATCHES "([0-9a-fA-F]+) [A-Za-z] ${sym}\n")
        message(FATAL_ERROR "${ELF}: no symbol ${sym}")
    endif()
    math(EXPR ${sym} "0x${CMAKE_MATCH_1}")
endforeach()

math(EXPR data "${_edata} - ${_sdata}")
math(EXPR bss "${_ebss} - ${_sbss}")
math(EXPR flash "${_sidata} + ${data} - 0x08000000")
math(EXPR ram "${_user_heap_stack_end} - 0x20000000")
math(EXPR reserve "${_user_heap_stack_end} - ${_ebss}")

function(percent part whole out)
    math(EXPR p "${part} * 1000 / ${whole}")
    math(EXPR a "${p} / 10")
    math(EXPR b "${p} % 10")
    set(${out} "${a}.${b} %" PARENT_SCOPE)
endfunction()
percent(${flash} 65536 flash_pct)
percent(${ram} 16384 ram_pct)
message(STATUS "korvel.elf flash: ${flash} of 65536 bytes (${flash_pct}), budget < ${FLASH_BUDGET}")
message(STATUS "korvel.elf RAM:   ${ram} of 16384 bytes (${ram_pct}): .data ${data}, .bss ${bss}, "
               "heap and stack reserve ${reserve}; budget < ${RAM_BUDGET}")

set(over "")
if(NOT flash LESS FLASH_BUDGET)
    string(APPEND over " flash ${flash} >= ${FLASH_BUDGET};")
endif()
if(NOT ram LESS RAM_BUDGET)
    string(APPEND over " RAM ${ram} >= ${RAM_BUDGET};")
endif()
if(over)
    message(FATAL_ERROR "korvel.elf over budget:${over}")
endif()
