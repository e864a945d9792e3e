// SystemInit: runs from the start-up code before the static constructors.
#include "stm32f3xx_hal.h"

extern "C" void SystemInit(void) {
    // Full access to the floating-point coprocessors CP10 and CP11.
    SCB->CPACR |= SCB_CPACR_CP10_CP11_FULL;
    // Vector table at the start of flash.
    SCB->VTOR = FLASH_BASE;
    __DSB();
    __ISB();
}
