// Interrupt and exception handlers of the Korvel firmware.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Entry points that the vector table reaches by exact name, which is why they have C linkage: core
// exceptions, SysTick, and the DMA, SPI1, USART2 and SDADC1 interrupts.
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);
void DMA1_Channel3_IRQHandler(void);
void DMA1_Channel7_IRQHandler(void);
void SPI1_IRQHandler(void);
void USART2_IRQHandler(void);
void SDADC1_IRQHandler(void);

#ifdef __cplusplus
}
#endif
