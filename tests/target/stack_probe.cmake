# Stack high-water marks of the firmware's heaviest paths on the Cortex-M4F
# (tests/target/stack_probe.cpp), over the recording board like the logic
# suites, run under QEMU. Included by tests/target/CMakeLists.txt.
korvel_qemu_image(korvel_stack_probe
    ${CMAKE_CURRENT_LIST_DIR}/stack_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stack_probe_main.cpp)
target_link_libraries(korvel_stack_probe PRIVATE korvel_firmware_flags)
add_test(NAME stack_high_water_cortex_m4f
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${KORVEL_QEMU} $<TARGET_FILE:korvel_stack_probe> --limit 1024)
set_tests_properties(stack_high_water_cortex_m4f PROPERTIES TIMEOUT 300)
