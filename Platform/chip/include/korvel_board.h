// The STM32F373C8 board: register blocks, peripheral instances and the
// register-level operations the firmware performs itself (debug freeze, reset
// flags, wait for interrupt, the SPI data store, clock gates).
//
// Included by stm32f3xx_hal.h; the simulated board's header of the same name
// offers the same names over its proxies.
#pragma once

#include <stdint.h>

#include "korvel_chip_map.h"
#include "korvel_chip_regs.h"
#include "korvel_regbits.h"

// ---- Peripheral instances --------------------------------------------------
#define GPIOA KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOA_BASE)
#define GPIOB KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOB_BASE)
#define GPIOC KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOC_BASE)
#define GPIOD KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOD_BASE)
#define GPIOE KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOE_BASE)
#define GPIOF KORVEL_PERIPH(GPIO_TypeDef, kchip::GPIOF_BASE)
#define DMA1 KORVEL_PERIPH(DMA_TypeDef, kchip::DMA1_BASE)
#define DMA1_Channel3 KORVEL_PERIPH(DMA_Channel_TypeDef, kchip::DMA1_CH3_ADDR)
#define DMA1_Channel7 KORVEL_PERIPH(DMA_Channel_TypeDef, kchip::DMA1_CH7_ADDR)
#define RCC KORVEL_PERIPH(RCC_TypeDef, kchip::RCC_BASE)
#define FLASH KORVEL_PERIPH(FLASH_TypeDef, kchip::FLASH_R_BASE)
#define PWR KORVEL_PERIPH(PWR_TypeDef, kchip::PWR_BASE)
#define ADC1 KORVEL_PERIPH(ADC_TypeDef, kchip::ADC1_BASE)
#define SDADC1 KORVEL_PERIPH(SDADC_TypeDef, kchip::SDADC1_BASE)
#define SPI1 KORVEL_PERIPH(SPI_TypeDef, kchip::SPI1_BASE)
#define TIM12 KORVEL_PERIPH(TIM_TypeDef, kchip::TIM12_BASE)
#define USART2 KORVEL_PERIPH(USART_TypeDef, kchip::USART2_BASE)
#define IWDG KORVEL_PERIPH(IWDG_TypeDef, kchip::IWDG_BASE)
#define DBGMCU KORVEL_PERIPH(DBGMCU_TypeDef, kchip::DBGMCU_BASE)
#define SCB KORVEL_PERIPH(SCB_Type, kchip::SCB_BASE)
#define NVIC KORVEL_PERIPH(NVIC_Type, kchip::NVIC_BASE)
#define SysTick KORVEL_PERIPH(SysTick_Type, kchip::SYSTICK_BASE)

// ---- Core instructions -----------------------------------------------------
#if defined(KORVEL_CHIP_REGFILE)
#define __WFI() ((void)0)
#define __DSB() __asm volatile("" ::: "memory")
#define __ISB() __asm volatile("" ::: "memory")
#else
#define __WFI() __asm volatile("wfi" ::: "memory")
#define __DSB() __asm volatile("dsb 0xF" ::: "memory")
#define __ISB() __asm volatile("isb 0xF" ::: "memory")
#endif

// ---- SPI data register, byte wide ------------------------------------------
// One 8-bit store queues exactly one 8-bit frame; a 16-bit store to DR would
// queue two (data packing).
namespace kchip {
struct Dr8 {
    volatile uint8_t *p;
    Dr8 &operator=(uint8_t b) {
        KORVEL_REG_STORE(p, b, 8u);
        return *this;
    }
};
} // namespace kchip
#define SPI_DR8(spi) (kchip::Dr8{reinterpret_cast<volatile uint8_t *>(&(spi)->DR.raw)})

// ---- Debug freeze and reset flags --------------------------------------------
#define __HAL_DBGMCU_FREEZE_IWDG() (DBGMCU->APB1FZ |= DBGMCU_APB1_FZ_DBG_IWDG_STOP)
// bit: a bit number of RCC_CSR (RCC_FLAG_*).
#define __HAL_RCC_GET_FLAG(bit) (((static_cast<uint32_t>(RCC->CSR) >> (bit)) & 1u) != 0u)
// RMVF through its bit-band alias: one word store, no read-modify-write of CSR.
#define __HAL_RCC_CLEAR_RESET_FLAGS()                                                              \
    (*reinterpret_cast<kchip::Reg32 *>(KORVEL_ADDR(kchip::RCC_CSR_RMVF_BB_ADDR)) = 1u)

// ---- Clock gates: set the enable bit, then read the register back once so
// the gate is open before the peripheral is touched.
#define KCHIP_CLK_ENABLE(reg, bit)                                                                 \
    do {                                                                                           \
        RCC->reg |= (bit);                                                                         \
        volatile uint32_t tmpreg_ = RCC->reg & (bit);                                              \
        (void)tmpreg_;                                                                             \
    } while (0)
#define __HAL_RCC_GPIOA_CLK_ENABLE() KCHIP_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() KCHIP_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOE_CLK_ENABLE() KCHIP_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOEEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() KCHIP_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() KCHIP_CLK_ENABLE(AHBENR, RCC_AHBENR_DMA1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() KCHIP_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_PWR_CLK_ENABLE() KCHIP_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_ADC1_CLK_ENABLE() KCHIP_CLK_ENABLE(APB2ENR, RCC_APB2ENR_ADC1EN)
#define __HAL_RCC_SDADC1_CLK_ENABLE() KCHIP_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SDADC1EN)
#define __HAL_RCC_SPI1_CLK_ENABLE() KCHIP_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_TIM12_CLK_ENABLE() KCHIP_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM12EN)
#define __HAL_RCC_USART2_CLK_ENABLE() KCHIP_CLK_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)
