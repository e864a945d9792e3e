// The SoC table: every block of the emulated STM32F373C8 with its base
// address, size, clock gate, reset bit, interrupt line and factory, in
// address order. make_soc() builds the blocks from it and wires their
// couplings (Device::offer, then Device::connect).
#include "dev_internal.h"

namespace kemu {

namespace {

constexpr Gate NONE{};
constexpr ResetBit NO_RESET{};

// Interrupt lines (the vector table's positions minus 16).
constexpr int RCC_IRQ = 5, ADC1_IRQ = 18, SPI1_IRQ = 35, USART2_IRQ = 38, TIM12_IRQ = 43,
              SDADC1_IRQ = 61, NO_IRQ = -1;

const std::vector<BlockDef> SOC = {
    {"TIM12", 0x40001800, 0x400, {APB1ENR, 6}, {APB1RSTR, 6}, TIM12_IRQ, make_tim12},
    {"IWDG", 0x40003000, 0x400, NONE, NO_RESET, NO_IRQ, make_iwdg},
    {"USART2", 0x40004400, 0x400, {APB1ENR, 17}, {APB1RSTR, 17}, USART2_IRQ, make_usart2},
    {"PWR", 0x40007000, 0x400, {APB1ENR, 28}, {APB1RSTR, 28}, NO_IRQ, make_pwr},
    {"SYSCFG", 0x40010000, 0x400, {APB2ENR, 0}, {APB2RSTR, 0}, NO_IRQ, make_syscfg},
    {"ADC1", 0x40012400, 0x400, {APB2ENR, 9}, {APB2RSTR, 9}, ADC1_IRQ, make_adc1},
    {"SPI1", 0x40013000, 0x400, {APB2ENR, 12}, {APB2RSTR, 12}, SPI1_IRQ, make_spi1},
    {"SDADC1", 0x40016000, 0x400, {APB2ENR, 24}, {APB2RSTR, 24}, SDADC1_IRQ, make_sdadc1},
    {"DMA1", 0x40020000, 0x400, {AHBENR, 0}, NO_RESET, NO_IRQ, make_dma1},
    {"RCC", 0x40021000, 0x400, NONE, NO_RESET, RCC_IRQ, make_rcc},
    {"FLASH", 0x40022000, 0x400, NONE, NO_RESET, NO_IRQ, make_flash},
    {"GPIOA", 0x48000000, 0x400, {AHBENR, 17}, {AHBRSTR, 17}, NO_IRQ, make_gpio},
    {"GPIOB", 0x48000400, 0x400, {AHBENR, 18}, {AHBRSTR, 18}, NO_IRQ, make_gpio},
    {"GPIOC", 0x48000800, 0x400, {AHBENR, 19}, {AHBRSTR, 19}, NO_IRQ, make_gpio},
    {"GPIOD", 0x48000C00, 0x400, {AHBENR, 20}, {AHBRSTR, 20}, NO_IRQ, make_gpio},
    {"GPIOE", 0x48001000, 0x400, {AHBENR, 21}, {AHBRSTR, 21}, NO_IRQ, make_gpio},
    {"GPIOF", 0x48001400, 0x400, {AHBENR, 22}, {AHBRSTR, 22}, NO_IRQ, make_gpio},
    {"DBGMCU", 0xE0042000, 0x400, NONE, NO_RESET, NO_IRQ, make_dbgmcu},
};

} // namespace

const std::vector<BlockDef> &soc_table() {
    return SOC;
}

Soc make_soc(Chip &chip) {
    Soc soc;
    Links links;
    for (const BlockDef &def : SOC) {
        soc.blocks.push_back(def.make(chip, def));
        links.blocks.push_back(soc.blocks.back().get());
    }
    for (auto &b : soc.blocks) {
        b->offer(links);
    }
    for (auto &b : soc.blocks) {
        b->connect(links);
    }
    soc.rcc = links.rcc;
    soc.tim12 = links.tim12_view;
    return soc;
}

} // namespace kemu
