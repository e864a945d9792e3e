// STM32F373C8 register blocks and bit fields used by the chip layer.
//
// One packed struct per block, laid out as the reference manual's register
// map (RM0313 for the peripherals, PM0214 for the Cortex-M4 core
// peripherals), with reserved words as padding; offsetof checks pin every
// register to its offset. Registers are Reg32/Reg8: a plain volatile word on
// the chip, with compound assignment spelled as one load and one store (C++20
// deprecates compound assignment on volatile scalars). Bit names shared with
// the firmware and the simulated board are in korvel_regbits.h; the rest are
// here, in namespace kchip.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "korvel_chip_map.h"
#include "korvel_regbits.h"

namespace kchip {

struct __attribute__((packed, aligned(4))) Reg32 {
    volatile uint32_t raw;

    Reg32(const Reg32 &) = delete;
    Reg32 &operator=(const Reg32 &) = delete;
    operator uint32_t() const { return raw; }
    Reg32 &operator=(uint32_t v) {
        KORVEL_REG_STORE(&raw, v, 32u);
        return *this;
    }
    Reg32 &operator|=(uint32_t v) { return *this = raw | v; }
    Reg32 &operator&=(uint32_t v) { return *this = raw & v; }
};
static_assert(sizeof(Reg32) == 4);

struct __attribute__((packed)) Reg8 {
    volatile uint8_t raw;

    Reg8(const Reg8 &) = delete;
    Reg8 &operator=(const Reg8 &) = delete;
    operator uint8_t() const { return raw; }
    Reg8 &operator=(uint8_t v) {
        KORVEL_REG_STORE(&raw, v, 8u);
        return *this;
    }
};
static_assert(sizeof(Reg8) == 1);

// A field of width w at bit position p.
constexpr uint32_t field(uint32_t value, unsigned pos) { return value << pos; }
constexpr uint32_t mask(unsigned width, unsigned pos) { return ((1u << width) - 1u) << pos; }

} // namespace kchip

#define KCHIP_BLOCK struct __attribute__((packed, aligned(4)))

// ---------------------------------------------------------------------------
// RCC: RM0313, "Reset and clock control (RCC)", RCC register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK RCC_TypeDef {
    kchip::Reg32 CR;       // 0x00 clock control
    kchip::Reg32 CFGR;     // 0x04 clock configuration
    kchip::Reg32 CIR;      // 0x08 clock interrupt
    kchip::Reg32 APB2RSTR; // 0x0C
    kchip::Reg32 APB1RSTR; // 0x10
    kchip::Reg32 AHBENR;   // 0x14 AHB peripheral clock enable
    kchip::Reg32 APB2ENR;  // 0x18
    kchip::Reg32 APB1ENR;  // 0x1C
    kchip::Reg32 BDCR;     // 0x20 backup domain control
    kchip::Reg32 CSR;      // 0x24 control/status: LSI, reset flags
    kchip::Reg32 AHBRSTR;  // 0x28
    kchip::Reg32 CFGR2;    // 0x2C PREDIV
    kchip::Reg32 CFGR3;    // 0x30 kernel clock selection
};
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04 && offsetof(RCC_TypeDef, AHBENR) == 0x14);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18 && offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24 && offsetof(RCC_TypeDef, CFGR3) == 0x30);
static_assert(kchip::RCC_BASE + offsetof(RCC_TypeDef, CSR) == kchip::RCC_CSR_ADDR);

namespace kchip {
inline constexpr uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr unsigned RCC_CR_HSITRIM_Pos = 3u;
inline constexpr uint32_t RCC_CR_HSITRIM = mask(5, 3);
inline constexpr uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

inline constexpr uint32_t RCC_CFGR_SW = mask(2, 0);
inline constexpr unsigned RCC_CFGR_SWS_Pos = 2u;
inline constexpr uint32_t RCC_CFGR_SWS = mask(2, 2);
inline constexpr uint32_t RCC_CFGR_HPRE = mask(4, 4);
inline constexpr uint32_t RCC_CFGR_PPRE1 = mask(3, 8);
inline constexpr unsigned RCC_CFGR_PPRE2_Pos = 11u;
inline constexpr uint32_t RCC_CFGR_PPRE2 = mask(3, 11);
inline constexpr uint32_t RCC_CFGR_ADCPRE = mask(2, 14);
inline constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16;
inline constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
inline constexpr unsigned RCC_CFGR_PLLMUL_Pos = 18u;
inline constexpr uint32_t RCC_CFGR_PLLMUL = mask(4, 18);
inline constexpr uint32_t RCC_CFGR_SDPRE = mask(5, 27);

inline constexpr uint32_t RCC_CFGR2_PREDIV = mask(4, 0);
inline constexpr uint32_t RCC_CFGR3_USART2SW = mask(2, 16);

inline constexpr uint32_t SW_HSI = 0u, SW_HSE = 1u, SW_PLL = 2u;
} // namespace kchip

// ---------------------------------------------------------------------------
// FLASH interface: RM0313, "Embedded flash memory", flash register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK FLASH_TypeDef {
    kchip::Reg32 ACR;     // 0x00 access control: latency, prefetch
    kchip::Reg32 KEYR;    // 0x04
    kchip::Reg32 OPTKEYR; // 0x08
    kchip::Reg32 SR;      // 0x0C
    kchip::Reg32 CR;      // 0x10
    kchip::Reg32 AR;      // 0x14
    uint32_t reserved0;   // 0x18
    kchip::Reg32 OBR;     // 0x1C
    kchip::Reg32 WRPR;    // 0x20
};
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C && offsetof(FLASH_TypeDef, WRPR) == 0x20);

namespace kchip {
inline constexpr uint32_t FLASH_ACR_LATENCY = mask(3, 0);
inline constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr uint32_t FLASH_ACR_PRFTBS = 1u << 5;
} // namespace kchip

// ---------------------------------------------------------------------------
// PWR: RM0313, "Power control (PWR)", PWR register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK PWR_TypeDef {
    kchip::Reg32 CR;  // 0x00 control: SDADC analog supplies
    kchip::Reg32 CSR; // 0x04
};
static_assert(offsetof(PWR_TypeDef, CSR) == 0x04);

// ---------------------------------------------------------------------------
// GPIO: RM0313, "General-purpose I/Os (GPIO)", GPIO register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK GPIO_TypeDef {
    kchip::Reg32 MODER;   // 0x00 2 bits per pin: input, output, alternate, analog
    kchip::Reg32 OTYPER;  // 0x04 1 bit per pin: push-pull, open-drain
    kchip::Reg32 OSPEEDR; // 0x08 2 bits per pin
    kchip::Reg32 PUPDR;   // 0x0C 2 bits per pin
    kchip::Reg32 IDR;     // 0x10
    kchip::Reg32 ODR;     // 0x14
    kchip::Reg32 BSRR;    // 0x18 write-only: bits 15:0 set, 31:16 reset
    kchip::Reg32 LCKR;    // 0x1C
    kchip::Reg32 AFR[2];  // 0x20 AFRL (pins 0-7), 0x24 AFRH (pins 8-15), 4 bits per pin
    kchip::Reg32 BRR;     // 0x28 write-only: bits 15:0 reset
};
static_assert(offsetof(GPIO_TypeDef, OSPEEDR) == 0x08 && offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14 && offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20 && offsetof(GPIO_TypeDef, BRR) == 0x28);

// ---------------------------------------------------------------------------
// ADC1 (12-bit SAR): RM0313, "Analog-to-digital converter (ADC)", ADC
// register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK ADC_TypeDef {
    kchip::Reg32 SR;      // 0x00 status (rc_w0 flags)
    kchip::Reg32 CR1;     // 0x04
    kchip::Reg32 CR2;     // 0x08
    kchip::Reg32 SMPR1;   // 0x0C sampling time, channels 10-18
    kchip::Reg32 SMPR2;   // 0x10 sampling time, channels 0-9
    kchip::Reg32 JOFR[4]; // 0x14
    kchip::Reg32 HTR;     // 0x24
    kchip::Reg32 LTR;     // 0x28
    kchip::Reg32 SQR1;    // 0x2C regular sequence length, SQ13-16
    kchip::Reg32 SQR2;    // 0x30 SQ7-12
    kchip::Reg32 SQR3;    // 0x34 SQ1-6
    kchip::Reg32 JSQR;    // 0x38
    kchip::Reg32 JDR[4];  // 0x3C
    kchip::Reg32 DR;      // 0x4C regular data; reading it clears EOC
};
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08 && offsetof(ADC_TypeDef, SMPR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C && offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);

namespace kchip {
inline constexpr uint32_t ADC_SR_EOC = 1u << 1;
inline constexpr uint32_t ADC_SR_STRT = 1u << 4;
inline constexpr uint32_t ADC_CR1_SCAN = 1u << 8;
inline constexpr uint32_t ADC_CR1_DISCEN = 1u << 11;
inline constexpr unsigned ADC_CR1_DISCNUM_Pos = 13u;
inline constexpr uint32_t ADC_CR1_DISCNUM = mask(3, 13);
inline constexpr uint32_t ADC_CR2_ADON = 1u << 0;
inline constexpr uint32_t ADC_CR2_CONT = 1u << 1;
inline constexpr uint32_t ADC_CR2_ALIGN = 1u << 11;
inline constexpr uint32_t ADC_CR2_EXTSEL = mask(3, 17);
inline constexpr uint32_t ADC_CR2_EXTTRIG = 1u << 20;
inline constexpr uint32_t ADC_CR2_SWSTART = 1u << 22;
inline constexpr unsigned ADC_SQR1_L_Pos = 20u;
inline constexpr uint32_t ADC_SQR1_L = mask(4, 20);
} // namespace kchip

// ---------------------------------------------------------------------------
// SDADC1 (16-bit sigma-delta): RM0313, "Sigma-delta analog-to-digital
// converter (SDADC)", SDADC register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK SDADC_TypeDef {
    kchip::Reg32 CR1;      // 0x00
    kchip::Reg32 CR2;      // 0x04
    kchip::Reg32 ISR;      // 0x08 read-only flags
    kchip::Reg32 CLRISR;   // 0x0C write 1 to clear
    uint32_t reserved0;    // 0x10
    kchip::Reg32 JCHGR;    // 0x14
    uint32_t reserved1[2]; // 0x18
    kchip::Reg32 CONF[3];  // 0x20 CONF0R..CONF2R
    uint32_t reserved2[5]; // 0x2C
    kchip::Reg32 CONFCHR1; // 0x40 configuration of channels 0-7
    kchip::Reg32 CONFCHR2; // 0x44 configuration of channel 8
    uint32_t reserved3[6]; // 0x48
    kchip::Reg32 JDATAR;   // 0x60
    kchip::Reg32 RDATAR;   // 0x64 regular data; reading it clears REOCF
    uint32_t reserved4[2]; // 0x68
    kchip::Reg32 JDATA12R; // 0x70
    kchip::Reg32 RDATA12R; // 0x74
    kchip::Reg32 JDATA13R; // 0x78
    kchip::Reg32 RDATA13R; // 0x7C
};
static_assert(offsetof(SDADC_TypeDef, ISR) == 0x08 && offsetof(SDADC_TypeDef, JCHGR) == 0x14);
static_assert(offsetof(SDADC_TypeDef, CONF) == 0x20 && offsetof(SDADC_TypeDef, CONFCHR1) == 0x40);
static_assert(offsetof(SDADC_TypeDef, RDATAR) == 0x64 && offsetof(SDADC_TypeDef, RDATA13R) == 0x7C);

namespace kchip {
inline constexpr uint32_t SDADC_CR1_REOCIE = 1u << 3;
inline constexpr uint32_t SDADC_CR1_ROVRIE = 1u << 4;
inline constexpr uint32_t SDADC_CR1_REFV = mask(2, 8);
inline constexpr uint32_t SDADC_CR1_SLOWCK = 1u << 10;
inline constexpr uint32_t SDADC_CR1_SBI = 1u << 11;
inline constexpr uint32_t SDADC_CR1_PDI = 1u << 12;
inline constexpr uint32_t SDADC_CR1_INIT = 1u << 31;
inline constexpr uint32_t SDADC_CR2_ADON = 1u << 0;
inline constexpr unsigned SDADC_CR2_RCH_Pos = 16u;
inline constexpr uint32_t SDADC_CR2_RCH = mask(4, 16);
inline constexpr uint32_t SDADC_CR2_RCONT = 1u << 22;
inline constexpr uint32_t SDADC_CR2_RSWSTART = 1u << 23;
inline constexpr uint32_t SDADC_CR2_FAST = 1u << 24;
inline constexpr uint32_t SDADC_ISR_REOCF = 1u << 3;
inline constexpr uint32_t SDADC_ISR_ROVRF = 1u << 4;
inline constexpr uint32_t SDADC_ISR_STABIP = 1u << 15;
inline constexpr uint32_t SDADC_ISR_INITRDY = 1u << 31;
inline constexpr uint32_t SDADC_CLRISR_CLRROVRF = 1u << 4;
inline constexpr uint32_t SDADC_CONF_OFFSET = mask(12, 0);
inline constexpr uint32_t SDADC_CONF_GAIN = mask(3, 20);
inline constexpr uint32_t SDADC_CONF_SE = mask(2, 26);
inline constexpr uint32_t SDADC_CONF_COMMON = mask(2, 30);
} // namespace kchip

// ---------------------------------------------------------------------------
// SPI1: RM0313, "Serial peripheral interface / inter-IC sound (SPI/I2S)",
// SPI register map. Registers are 16 bits wide in 32-bit slots.
// ---------------------------------------------------------------------------
KCHIP_BLOCK SPI_TypeDef {
    kchip::Reg32 CR1;     // 0x00
    kchip::Reg32 CR2;     // 0x04 data size, FIFO threshold
    kchip::Reg32 SR;      // 0x08 TXE, BSY, FTLVL
    kchip::Reg32 DR;      // 0x0C data: an 8-bit access moves one 8-bit frame
    kchip::Reg32 CRCPR;   // 0x10
    kchip::Reg32 RXCRCR;  // 0x14
    kchip::Reg32 TXCRCR;  // 0x18
    kchip::Reg32 I2SCFGR; // 0x1C
    kchip::Reg32 I2SPR;   // 0x20
};
static_assert(offsetof(SPI_TypeDef, SR) == 0x08 && offsetof(SPI_TypeDef, DR) == 0x0C);
static_assert(offsetof(SPI_TypeDef, CRCPR) == 0x10 && offsetof(SPI_TypeDef, I2SCFGR) == 0x1C);

namespace kchip {
inline constexpr uint32_t SPI_CR1_RXONLY = 1u << 10;
inline constexpr uint32_t SPI_CR1_CRCL = 1u << 11;
inline constexpr uint32_t SPI_CR1_CRCEN = 1u << 13;
inline constexpr uint32_t SPI_CR1_BIDIOE = 1u << 14;
inline constexpr uint32_t SPI_CR1_BIDIMODE = 1u << 15;
inline constexpr uint32_t SPI_CR2_SSOE = 1u << 2;
inline constexpr uint32_t SPI_CR2_FRF = 1u << 4;
inline constexpr uint32_t SPI_CR2_ERRIE = 1u << 5;
inline constexpr uint32_t SPI_SR_MODF = 1u << 5;
inline constexpr uint32_t SPI_SR_OVR = 1u << 6;
inline constexpr uint32_t SPI_I2SCFGR_I2SMOD = 1u << 11;
} // namespace kchip

// ---------------------------------------------------------------------------
// TIM12: RM0313, "General-purpose timers (TIM12/13/14)", register map. The
// block has the general-purpose layout; TIM12 implements channels 1 and 2.
// ---------------------------------------------------------------------------
KCHIP_BLOCK TIM_TypeDef {
    kchip::Reg32 CR1;   // 0x00
    kchip::Reg32 CR2;   // 0x04
    kchip::Reg32 SMCR;  // 0x08 slave mode: internal clock when SMS = 000
    kchip::Reg32 DIER;  // 0x0C
    kchip::Reg32 SR;    // 0x10 rc_w0 flags
    kchip::Reg32 EGR;   // 0x14
    kchip::Reg32 CCMR1; // 0x18 channels 1 and 2
    kchip::Reg32 CCMR2; // 0x1C
    kchip::Reg32 CCER;  // 0x20
    kchip::Reg32 CNT;   // 0x24
    kchip::Reg32 PSC;   // 0x28
    kchip::Reg32 ARR;   // 0x2C
    kchip::Reg32 RCR;   // 0x30
    kchip::Reg32 CCR1;  // 0x34
    kchip::Reg32 CCR2;  // 0x38 heartbeat compare value
    kchip::Reg32 CCR3;  // 0x3C
    kchip::Reg32 CCR4;  // 0x40
    kchip::Reg32 BDTR;  // 0x44
    kchip::Reg32 DCR;   // 0x48
    kchip::Reg32 DMAR;  // 0x4C
    kchip::Reg32 OR;    // 0x50
};
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C && offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18 && offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28 && offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR2) == 0x38);

namespace kchip {
inline constexpr uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr uint32_t TIM_CR1_DIR = 1u << 4;
inline constexpr uint32_t TIM_CR1_CMS = mask(2, 5);
inline constexpr uint32_t TIM_CR1_ARPE = 1u << 7;
inline constexpr uint32_t TIM_CR1_CKD = mask(2, 8);
inline constexpr uint32_t TIM_SMCR_SMS = mask(3, 0);
inline constexpr uint32_t TIM_SMCR_TS = mask(3, 4);
inline constexpr uint32_t TIM_SMCR_ECE = 1u << 14;
inline constexpr uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr uint32_t TIM_EGR_UG = 1u << 0;
// Per-channel output-compare fields of CCMR1, channel 1 at bit 0, channel 2
// at bit 8.
inline constexpr uint32_t TIM_CCMR_CCS = mask(2, 0);
inline constexpr uint32_t TIM_CCMR_OCFE = 1u << 2;
inline constexpr uint32_t TIM_CCMR_OCPE = 1u << 3;
inline constexpr uint32_t TIM_CCMR_OCM = mask(3, 4);
// Per-channel fields of CCER, channel n at bit 4 * (n - 1).
inline constexpr uint32_t TIM_CCER_CCE = 1u << 0;
inline constexpr uint32_t TIM_CCER_CCP = 1u << 1;
inline constexpr uint32_t TIM_CCER_CCNP = 1u << 3;
} // namespace kchip

// ---------------------------------------------------------------------------
// USART2: RM0313, "Universal synchronous asynchronous receiver transmitter
// (USART)", USART register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK USART_TypeDef {
    kchip::Reg32 CR1;  // 0x00
    kchip::Reg32 CR2;  // 0x04
    kchip::Reg32 CR3;  // 0x08
    kchip::Reg32 BRR;  // 0x0C
    kchip::Reg32 GTPR; // 0x10
    kchip::Reg32 RTOR; // 0x14
    kchip::Reg32 RQR;  // 0x18
    kchip::Reg32 ISR;  // 0x1C
    kchip::Reg32 ICR;  // 0x20
    kchip::Reg32 RDR;  // 0x24
    kchip::Reg32 TDR;  // 0x28
};
static_assert(offsetof(USART_TypeDef, BRR) == 0x0C && offsetof(USART_TypeDef, ISR) == 0x1C);
static_assert(offsetof(USART_TypeDef, ICR) == 0x20 && offsetof(USART_TypeDef, TDR) == 0x28);

namespace kchip {
inline constexpr uint32_t USART_CR1_UE = 1u << 0;
inline constexpr uint32_t USART_CR1_RE = 1u << 2;
inline constexpr uint32_t USART_CR1_TE = 1u << 3;
inline constexpr uint32_t USART_CR1_PS = 1u << 9;
inline constexpr uint32_t USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t USART_CR1_M = 1u << 12;
inline constexpr uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr uint32_t USART_CR2_STOP = mask(2, 12);
inline constexpr uint32_t USART_CR2_LINEN = 1u << 14;
inline constexpr uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t USART_CR3_ONEBIT = 1u << 11;
inline constexpr uint32_t USART_ISR_PE = 1u << 0;
inline constexpr uint32_t USART_ISR_FE = 1u << 1;
inline constexpr uint32_t USART_ISR_NE = 1u << 2;
inline constexpr uint32_t USART_ISR_ORE = 1u << 3;
inline constexpr uint32_t USART_ISR_RXNE = 1u << 5;
inline constexpr uint32_t USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t USART_ISR_REACK = 1u << 22;
} // namespace kchip

// ---------------------------------------------------------------------------
// DMA1: RM0313, "Direct memory access controller (DMA)", DMA register map.
// Channel x (1..7) sits at 0x08 + 0x14 * (x - 1).
// ---------------------------------------------------------------------------
KCHIP_BLOCK DMA_Channel_TypeDef {
    kchip::Reg32 CCR;   // +0x00
    kchip::Reg32 CNDTR; // +0x04
    kchip::Reg32 CPAR;  // +0x08
    kchip::Reg32 CMAR;  // +0x0C
};
static_assert(offsetof(DMA_Channel_TypeDef, CMAR) == 0x0C);

KCHIP_BLOCK DMA_TypeDef {
    kchip::Reg32 ISR;  // 0x00
    kchip::Reg32 IFCR; // 0x04 write 1 to clear
    struct __attribute__((packed, aligned(4))) {
        DMA_Channel_TypeDef regs;
        uint32_t reserved;
    } CH[7]; // 0x08, channel 1 first
};
static_assert(offsetof(DMA_TypeDef, CH) == 0x08 && sizeof(DMA_TypeDef::CH[0]) == 0x14);
static_assert(offsetof(DMA_TypeDef, CH[2]) == 0x30 && offsetof(DMA_TypeDef, CH[6]) == 0x80);

namespace kchip {
inline constexpr uint32_t DMA_CCR_EN = 1u << 0;
inline constexpr uint32_t DMA_CCR_CONFIG = mask(11, 4); // DIR, CIRC, PINC, MINC, PSIZE, MSIZE, PL, MEM2MEM
inline constexpr uint32_t DMA_IFCR_CGIF = 1u << 0; // channel x at bit 4 * (x - 1)
inline constexpr uint32_t DMA1_CH3_ADDR = DMA1_BASE + 0x08u + 0x14u * 2u;
inline constexpr uint32_t DMA1_CH7_ADDR = DMA1_BASE + 0x08u + 0x14u * 6u;
static_assert(DMA1_CH3_ADDR == 0x40020030u && DMA1_CH7_ADDR == 0x40020080u);
} // namespace kchip

// ---------------------------------------------------------------------------
// IWDG: RM0313, "Independent watchdog (IWDG)", IWDG register map.
// ---------------------------------------------------------------------------
KCHIP_BLOCK IWDG_TypeDef {
    kchip::Reg32 KR;   // 0x00 keys
    kchip::Reg32 PR;   // 0x04 prescaler
    kchip::Reg32 RLR;  // 0x08 reload
    kchip::Reg32 SR;   // 0x0C update in progress: PVU, RVU, WVU
    kchip::Reg32 WINR; // 0x10 window
};
static_assert(offsetof(IWDG_TypeDef, RLR) == 0x08 && offsetof(IWDG_TypeDef, WINR) == 0x10);

namespace kchip {
inline constexpr uint32_t IWDG_KEY_RELOAD = 0xAAAAu;
inline constexpr uint32_t IWDG_KEY_ENABLE = 0xCCCCu;
inline constexpr uint32_t IWDG_KEY_WRITE_ACCESS = 0x5555u;
inline constexpr uint32_t IWDG_SR_BUSY = 0x7u; // PVU | RVU | WVU
} // namespace kchip

// ---------------------------------------------------------------------------
// DBGMCU: RM0313, "Debug support (DBG)", MCU debug component registers.
// ---------------------------------------------------------------------------
KCHIP_BLOCK DBGMCU_TypeDef {
    kchip::Reg32 IDCODE; // 0x00
    kchip::Reg32 CR;     // 0x04 debug in sleep/stop/standby
    kchip::Reg32 APB1FZ; // 0x08 APB1 freeze: bit 12 IWDG
    kchip::Reg32 APB2FZ; // 0x0C
};
static_assert(kchip::DBGMCU_BASE + offsetof(DBGMCU_TypeDef, CR) == kchip::DBGMCU_CR_ADDR);
static_assert(kchip::DBGMCU_BASE + offsetof(DBGMCU_TypeDef, APB1FZ) == kchip::DBGMCU_APB1FZ_ADDR);

// ---------------------------------------------------------------------------
// Cortex-M4 system control block: PM0214, "System control block (SCB)".
// ---------------------------------------------------------------------------
KCHIP_BLOCK SCB_Type {
    kchip::Reg32 CPUID;    // 0x00
    kchip::Reg32 ICSR;     // 0x04
    kchip::Reg32 VTOR;     // 0x08 vector table offset
    kchip::Reg32 AIRCR;    // 0x0C priority grouping, reset request
    kchip::Reg32 SCR;      // 0x10
    kchip::Reg32 CCR;      // 0x14
    kchip::Reg8 SHPR[12];  // 0x18 system handler priorities, exceptions 4..15
    kchip::Reg32 SHCSR;    // 0x24
    kchip::Reg32 CFSR;     // 0x28
    kchip::Reg32 HFSR;     // 0x2C
    kchip::Reg32 DFSR;     // 0x30
    kchip::Reg32 MMFAR;    // 0x34
    kchip::Reg32 BFAR;     // 0x38
    kchip::Reg32 AFSR;     // 0x3C
    uint32_t features[13]; // 0x40 ID_PFR0 .. ID_ISAR4
    uint32_t reserved0[5]; // 0x74
    kchip::Reg32 CPACR;    // 0x88 coprocessor access: CP10, CP11
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08 && offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHPR) == 0x18 && offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);

namespace kchip {
inline constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr uint32_t SCB_AIRCR_VECTKEY_MASK = 0xFFFFu << 16;
inline constexpr unsigned SCB_AIRCR_PRIGROUP_Pos = 8u;
inline constexpr uint32_t SCB_AIRCR_PRIGROUP = mask(3, 8);
} // namespace kchip

// ---------------------------------------------------------------------------
// NVIC: PM0214, "Nested vectored interrupt controller (NVIC)".
// ---------------------------------------------------------------------------
KCHIP_BLOCK NVIC_Type {
    kchip::Reg32 ISER[8];     // 0x000 write 1 to enable
    uint32_t reserved0[24];   // 0x020
    kchip::Reg32 ICER[8];     // 0x080 write 1 to disable
    uint32_t reserved1[24];   // 0x0A0
    kchip::Reg32 ISPR[8];     // 0x100
    uint32_t reserved2[24];   // 0x120
    kchip::Reg32 ICPR[8];     // 0x180
    uint32_t reserved3[24];   // 0x1A0
    kchip::Reg32 IABR[8];     // 0x200
    uint32_t reserved4[56];   // 0x220
    kchip::Reg8 IP[240];      // 0x300 one priority byte per line, bits 7:4 implemented
    uint32_t reserved5[644];  // 0x3F0
    kchip::Reg32 STIR;        // 0xE00
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080 && offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, IABR) == 0x200 && offsetof(NVIC_Type, IP) == 0x300);
static_assert(offsetof(NVIC_Type, STIR) == 0xE00);

// ---------------------------------------------------------------------------
// SysTick: PM0214, "SysTick timer (STK)".
// ---------------------------------------------------------------------------
KCHIP_BLOCK SysTick_Type {
    kchip::Reg32 CTRL;  // 0x00 ENABLE, TICKINT, CLKSOURCE, COUNTFLAG
    kchip::Reg32 LOAD;  // 0x04 reload value, 24 bits
    kchip::Reg32 VAL;   // 0x08 current value; any write clears it
    kchip::Reg32 CALIB; // 0x0C
};
static_assert(offsetof(SysTick_Type, VAL) == 0x08);

namespace kchip {
inline constexpr uint32_t SysTick_CTRL_ENABLE = 1u << 0;
inline constexpr uint32_t SysTick_CTRL_TICKINT = 1u << 1;
inline constexpr uint32_t SysTick_CTRL_CLKSOURCE = 1u << 2;
inline constexpr uint32_t SysTick_LOAD_MAX = 0x00FFFFFFu;
inline constexpr unsigned NVIC_PRIO_BITS = 4u;
} // namespace kchip

#undef KCHIP_BLOCK
