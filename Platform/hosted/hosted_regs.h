// What the two hosted boards (Platform/sim, Platform/rec) provide alike in
// their korvel_board.h: the register blocks the firmware only passes around
// (a port, a converter, the USART, the watchdog, a DMA channel: an instance
// number), the system control block SystemInit writes, the core's barriers
// and the clock gates. Each board's header defines RCC before it uses a gate.
#pragma once

#include <stdint.h>

#include "korvel_regbits.h"

struct GPIO_TypeDef {
    int port; // 0 = A, 1 = B, ... 5 = F
};
struct ADC_TypeDef {
    int id;
};
struct SDADC_TypeDef {
    int id;
};
struct USART_TypeDef {
    int id;
};
struct IWDG_TypeDef {
    int id;
};
struct DMA_Channel_TypeDef {
    int channel;
};

// System control block stand-in (SystemInit writes it).
struct SCB_Type {
    uint32_t CPACR;
    uint32_t VTOR;
};

#define __DSB() ((void)0)
#define __ISB() ((void)0)

// Clock gates: set the enable bit and read the register back once.
#define KORVEL_HOSTED_CLK_ENABLE(reg, bit)                                                         \
    do {                                                                                           \
        RCC->reg |= (bit);                                                                         \
        volatile uint32_t tmpreg_ = RCC->reg;                                                      \
        (void)tmpreg_;                                                                             \
    } while (0)
#define __HAL_RCC_GPIOA_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOBEN)
#define __HAL_RCC_GPIOE_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOEEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(AHBENR, RCC_AHBENR_GPIOFEN)
#define __HAL_RCC_DMA1_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(AHBENR, RCC_AHBENR_DMA1EN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_PWR_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_ADC1_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB2ENR, RCC_APB2ENR_ADC1EN)
#define __HAL_RCC_SDADC1_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SDADC1EN)
#define __HAL_RCC_SPI1_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_TIM12_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB1ENR, RCC_APB1ENR_TIM12EN)
#define __HAL_RCC_USART2_CLK_ENABLE() KORVEL_HOSTED_CLK_ENABLE(APB1ENR, RCC_APB1ENR_USART2EN)
