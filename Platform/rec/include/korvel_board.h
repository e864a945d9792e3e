// Recording board: the platform contract over plain memory, for the
// pure-logic suites on a Cortex-M4F under QEMU.
//
// Registers without side effects are plain words. The few the logic observes
// are small proxies: a byte stored to the SPI data register, a value written
// to TIM12's compare register 2. The SPI status always reads "transmit
// buffer has room, FIFO empty, not busy": every byte is on the wire the
// moment it is stored.
#pragma once

#include <stdint.h>

#include "../../hosted/hosted_regs.h"
#include "korvel_regbits.h"

namespace krec {
void spi_byte(uint8_t b);
void ccr2_write(uint32_t v);
uint32_t ccr2_read();
void wfi();
} // namespace krec

struct RecSpiSR {
    operator uint32_t() const { return SPI_SR_TXE; }
};
// The data register: an 8-bit store sends one frame, a 16-bit store two
// (low byte first, as the peripheral packs them).
struct RecSpiDR {
    RecSpiDR &operator=(uint32_t v) {
        krec::spi_byte(static_cast<uint8_t>(v & 0xFFu));
        krec::spi_byte(static_cast<uint8_t>((v >> 8) & 0xFFu));
        return *this;
    }
};
struct RecSpiDR8 {
    RecSpiDR8 &operator=(uint8_t v) {
        krec::spi_byte(v);
        return *this;
    }
};

struct SPI_TypeDef {
    uint32_t CR1;
    uint32_t CR2;
    RecSpiSR SR;
    RecSpiDR DR;
    RecSpiDR8 DR8;
    uint32_t CRCPR;
};
#define SPI_DR8(spi) ((spi)->DR8)

struct RecCCR2 {
    operator uint32_t() const { return krec::ccr2_read(); }
    RecCCR2 &operator=(uint32_t v) {
        krec::ccr2_write(v);
        return *this;
    }
};
struct TIM_TypeDef {
    uint32_t CR1, DIER, PSC, ARR, CCMR1, CCER;
    RecCCR2 CCR2;
};

struct DBGMCU_TypeDef {
    uint32_t CR;
    uint32_t APB1FZ;
};
struct RCC_TypeDef {
    uint32_t AHBENR, APB1ENR, APB2ENR;
    uint32_t CSR;
};
extern GPIO_TypeDef krec_gpio[6];
extern SPI_TypeDef krec_spi1;
extern TIM_TypeDef krec_tim12;
extern DBGMCU_TypeDef krec_dbgmcu;
extern RCC_TypeDef krec_rcc;
extern SCB_Type krec_scb;
extern ADC_TypeDef krec_adc1;
extern SDADC_TypeDef krec_sdadc1;
extern USART_TypeDef krec_usart2;
extern IWDG_TypeDef krec_iwdg;
extern DMA_Channel_TypeDef krec_dma1_ch[8];

#define GPIOA (&krec_gpio[0])
#define GPIOB (&krec_gpio[1])
#define GPIOC (&krec_gpio[2])
#define GPIOD (&krec_gpio[3])
#define GPIOE (&krec_gpio[4])
#define GPIOF (&krec_gpio[5])
#define SPI1 (&krec_spi1)
#define TIM12 (&krec_tim12)
#define DBGMCU (&krec_dbgmcu)
#define RCC (&krec_rcc)
#define SCB (&krec_scb)
#define ADC1 (&krec_adc1)
#define SDADC1 (&krec_sdadc1)
#define USART2 (&krec_usart2)
#define IWDG (&krec_iwdg)
#define DMA1_Channel3 (&krec_dma1_ch[3])
#define DMA1_Channel7 (&krec_dma1_ch[7])

#define __WFI() krec::wfi()
#define __HAL_DBGMCU_FREEZE_IWDG() (DBGMCU->APB1FZ |= DBGMCU_APB1_FZ_DBG_IWDG_STOP)
#define __HAL_RCC_GET_FLAG(bit) (((RCC->CSR >> (bit)) & 1u) != 0u)
#define __HAL_RCC_CLEAR_RESET_FLAGS() (RCC->CSR &= ~(RCC_CSR_PINRSTF | RCC_CSR_PORRSTF | RCC_CSR_SFTRSTF | RCC_CSR_IWDGRSTF))
