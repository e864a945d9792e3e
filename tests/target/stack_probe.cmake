# Stack high-water marks of the firmware's heaviest paths on the Cortex-M4F
# (tests/target/stack_probe.cpp), over the recording board like the logic
# suites, run under QEMU. Included by tests/target/CMakeLists.txt.
add_executable(korvel_stack_probe
    ${CMAKE_CURRENT_LIST_DIR}/stack_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stack_probe_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mps2_startup.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stubs.cpp)
set_target_properties(korvel_stack_probe PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${KORVEL_TARGET_LINK_SCRIPT})
target_compile_options(korvel_stack_probe PRIVATE ${KORVEL_FW_FLAGS})
target_link_libraries(korvel_stack_probe PRIVATE korvel_rec korvel_fw_rec)
target_link_options(korvel_stack_probe PRIVATE ${KORVEL_FW_LINK_FLAGS} --specs=rdimon.specs
    -T${KORVEL_TARGET_LINK_SCRIPT})
add_test(NAME stack_high_water_cortex_m4f
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${KORVEL_QEMU} $<TARGET_FILE:korvel_stack_probe> --limit 1024)
set_tests_properties(stack_high_water_cortex_m4f PROPERTIES TIMEOUT 300)
