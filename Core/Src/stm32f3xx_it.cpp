// Interrupt and exception handlers.
#include "stm32f3xx_it.h"

#include "korvel_app.h"
#include "main.h"

// Routes the DMA, SPI, USART and SDADC interrupts to the library's handlers with their global
// handles. NMI, SVCall, debug monitor and PendSV return at once, while the fault handlers never
// return.
void NMI_Handler(void) {}

// Faults hang here; the watchdog, no longer refreshed, resets the chip.
void HardFault_Handler(void) {
    for (;;) {
    }
}
void MemManage_Handler(void) {
    for (;;) {
    }
}
void BusFault_Handler(void) {
    for (;;) {
    }
}
void UsageFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}
void DebugMon_Handler(void) {}
void PendSV_Handler(void) {}

void SysTick_Handler(void) {
    // Runs before the tick advances, so HAL_GetTick still gives the previous count inside it.
    irq1ms();
    HAL_IncTick();
}

void DMA1_Channel3_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_spi1_tx); }
void DMA1_Channel7_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_usart2_tx); }
void SPI1_IRQHandler(void) { HAL_SPI_IRQHandler(&hspi1); }
void USART2_IRQHandler(void) { HAL_UART_IRQHandler(&huart2); }

void SDADC1_IRQHandler(void) {
    irqSDadc();
    HAL_SDADC_IRQHandler(&hsdadc1);
}
