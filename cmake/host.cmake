# Host build: the firmware logic on the simulated board, the tests and the
# simulator program.
option(KORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

set(KORVEL_HOST_FLAGS ${KORVEL_COMMON_FLAGS})
set(KORVEL_HOST_LINK_FLAGS)
if(KORVEL_SANITIZE)
    list(APPEND KORVEL_HOST_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    list(APPEND KORVEL_HOST_LINK_FLAGS -fsanitize=address,undefined)
endif()

set(KORVEL_FW_INCLUDES
    ${CMAKE_SOURCE_DIR}/Core/Inc
    ${CMAKE_SOURCE_DIR}/Core/lcd
    ${CMAKE_SOURCE_DIR}/Platform/include
    ${CMAKE_SOURCE_DIR}/Platform/sim/include
)

# The firmware, unchanged, as a library. Its .data and .bss are gathered by
# the link script below so that a simulated reset can restore them. The
# firmware's main is renamed: the host program has its own.
add_library(korvel_firmware STATIC ${KORVEL_CORE_SOURCES} ${KORVEL_LCD_SOURCES})
target_include_directories(korvel_firmware PUBLIC ${KORVEL_FW_INCLUDES})
target_compile_options(korvel_firmware PRIVATE ${KORVEL_HOST_FLAGS})
target_compile_definitions(korvel_firmware PRIVATE KORVEL_BUILD_EPOCH=${KORVEL_BUILD_EPOCH})
set_source_files_properties(${CMAKE_SOURCE_DIR}/Core/Src/main.cpp PROPERTIES COMPILE_DEFINITIONS main=korvel_firmware_main)

file(GLOB KORVEL_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/sim/*.cpp)
add_library(ksim STATIC ${KORVEL_SIM_SOURCES})
target_include_directories(ksim PUBLIC ${KORVEL_FW_INCLUDES} ${CMAKE_SOURCE_DIR}/Platform/sim)
target_compile_options(ksim PRIVATE ${KORVEL_HOST_FLAGS})

# Everything that links the firmware links it through this target.
add_library(korvel_host INTERFACE)
target_link_libraries(korvel_host INTERFACE "$<LINK_GROUP:RESCAN,korvel_firmware,ksim>")
target_link_options(korvel_host INTERFACE ${KORVEL_HOST_LINK_FLAGS}
    "-Wl,-T,${CMAKE_SOURCE_DIR}/cmake/host-firmware-sections.ld")

add_subdirectory(Tools/emu)
add_subdirectory(Tools/sim)
add_subdirectory(bench)

enable_testing()
add_subdirectory(tests)

# libFuzzer targets (clang, `fuzz` preset).
option(KORVEL_FUZZ "Build the libFuzzer targets of fuzz/" OFF)
if(KORVEL_FUZZ)
    add_subdirectory(fuzz)
endif()
