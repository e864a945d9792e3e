// STM32F373C8 memory map: where each register block lives, in one place.
//
// Addresses: RM0313, "Memory map" (peripheral register boundary addresses);
// core peripherals: PM0214, "Core peripherals" (SCS at 0xE000E000). The
// firmware image reaches a block through KORVEL_PERIPH(type, base), which on
// the chip is the address itself. The host build of the chip layer's tests
// defines KORVEL_CHIP_REGFILE and redirects every block into RAM, so the same
// register-level code runs against a register file the tests can inspect.
#pragma once

#include <stdint.h>

namespace kchip {

// AHB2: GPIO ports (dedicated AHB port, 0x400 apart).
inline constexpr uint32_t GPIOA_BASE = 0x48000000u;
inline constexpr uint32_t GPIOB_BASE = 0x48000400u;
inline constexpr uint32_t GPIOC_BASE = 0x48000800u;
inline constexpr uint32_t GPIOD_BASE = 0x48000C00u;
inline constexpr uint32_t GPIOE_BASE = 0x48001000u;
inline constexpr uint32_t GPIOF_BASE = 0x48001400u;
// AHB1
inline constexpr uint32_t DMA1_BASE = 0x40020000u;
inline constexpr uint32_t RCC_BASE = 0x40021000u;
inline constexpr uint32_t FLASH_R_BASE = 0x40022000u;
// APB2
inline constexpr uint32_t SYSCFG_BASE = 0x40010000u;
inline constexpr uint32_t ADC1_BASE = 0x40012400u;
inline constexpr uint32_t SPI1_BASE = 0x40013000u;
inline constexpr uint32_t SDADC1_BASE = 0x40016000u;
// APB1
inline constexpr uint32_t TIM12_BASE = 0x40001800u;
inline constexpr uint32_t IWDG_BASE = 0x40003000u;
inline constexpr uint32_t USART2_BASE = 0x40004400u;
inline constexpr uint32_t PWR_BASE = 0x40007000u;
// Cortex-M4 private peripheral bus
inline constexpr uint32_t SYSTICK_BASE = 0xE000E010u;
inline constexpr uint32_t NVIC_BASE = 0xE000E100u;
inline constexpr uint32_t SCB_BASE = 0xE000ED00u;
inline constexpr uint32_t DBGMCU_BASE = 0xE0042000u;

// Peripheral bit-band region (PM0214, "Bit-banding"): one alias word per bit
// of 0x40000000..0x400FFFFF.
inline constexpr uint32_t PERIPH_BASE = 0x40000000u;
inline constexpr uint32_t PERIPH_BB_BASE = 0x42000000u;
constexpr uint32_t bitband_alias(uint32_t reg_addr, unsigned bit) {
    return PERIPH_BB_BASE + (reg_addr - PERIPH_BASE) * 32u + bit * 4u;
}

// Registers the firmware names by address.
inline constexpr uint32_t RCC_CSR_ADDR = RCC_BASE + 0x24u;
inline constexpr uint32_t RCC_CSR_RMVF_BB_ADDR = bitband_alias(RCC_CSR_ADDR, 24u);
inline constexpr uint32_t DBGMCU_CR_ADDR = DBGMCU_BASE + 0x04u;
inline constexpr uint32_t DBGMCU_APB1FZ_ADDR = DBGMCU_BASE + 0x08u;

static_assert(RCC_CSR_ADDR == 0x40021024u, "RCC_CSR");
static_assert(RCC_CSR_RMVF_BB_ADDR == 0x424204E0u, "bit-band alias of RCC_CSR.RMVF");
static_assert(DBGMCU_CR_ADDR == 0xE0042004u, "DBGMCU_CR");
static_assert(DBGMCU_APB1FZ_ADDR == 0xE0042008u, "DBGMCU_APB1_FZ");
static_assert(SPI1_BASE == 0x40013000u, "SPI1");

} // namespace kchip

#if defined(KORVEL_CHIP_REGFILE)
// Host test build: the register file. korvel_regfile_map gives the RAM that
// stands for the register at a chip address; korvel_regfile_store performs
// every store the chip layer makes (width in bits), so the tests see each
// one and can model the hardware's reaction to it (write-1-to-clear flags,
// set/reset registers, ready bits); korvel_regfile_poll runs once per turn of
// a polling loop, where the tests may let time pass.
uintptr_t korvel_regfile_map(uint32_t addr);
void korvel_regfile_store(volatile void *reg, uint32_t value, unsigned bits);
void korvel_regfile_poll();
#define KORVEL_ADDR(addr) (korvel_regfile_map(addr))
#define KORVEL_REG_STORE(reg, value, bits) korvel_regfile_store((reg), (value), (bits))
#define KORVEL_POLL_POINT() korvel_regfile_poll()
#else
#define KORVEL_ADDR(addr) (static_cast<uintptr_t>(addr))
#define KORVEL_REG_STORE(reg, value, bits) \
    do {                                   \
        *(reg) = (value);                  \
    } while (0)
#define KORVEL_POLL_POINT() ((void)0)
#endif

// NOLINTNEXTLINE(bugprone-macro-parentheses): a type argument cannot be parenthesized
#define KORVEL_PERIPH(type, base) (reinterpret_cast<type *>(KORVEL_ADDR(base)))
