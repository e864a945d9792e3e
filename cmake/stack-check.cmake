# Stack bound of the firmware image, on every build: the compiler reports
# each function's frame (-fstack-usage, -fcallgraph-info), tools/stack_usage.py
# adds the frames along the deepest call chains of the linked image (main
# thread plus the nested exception levels) and checks the bound against the
# stack the link reserves, and that no object of the firmware refers to the
# allocator. Included by cmake/firmware.cmake after the image's target.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(KORVEL_OBJDUMP arm-none-eabi-objdump REQUIRED)
target_compile_options(korvel PRIVATE -fstack-usage -fcallgraph-info=su)
set(KORVEL_STACK_CHECK ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/stack_usage.py
    --elf $<TARGET_FILE:korvel> --objects ${CMAKE_BINARY_DIR}/CMakeFiles/korvel.dir
    --objdump ${KORVEL_OBJDUMP} --nm ${KORVEL_NM})
add_custom_target(korvel_stack ALL COMMAND ${KORVEL_STACK_CHECK} DEPENDS korvel VERBATIM)
add_test(NAME image_stack_bound COMMAND ${KORVEL_STACK_CHECK})
