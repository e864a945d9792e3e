// Helpers of the chip layer's host tests: register expectations as tables.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <initializer_list>

#include "main.h"
#include "regfile.h"

extern "C" void SystemInit(void);

namespace chiptest {

// A register field and the encoding the reference manual gives for the
// setting.
struct Field {
    const char *what;
    uint32_t addr;
    uint32_t mask;
    uint32_t want;
};

inline ::testing::AssertionResult holds(const Field &f) {
    const uint32_t got = regfile::word(f.addr) & f.mask;
    if (got == (f.want & f.mask)) {
        return ::testing::AssertionSuccess();
    }
    char msg[160];
    snprintf(msg, sizeof msg, "%s: [0x%08X] & 0x%08X is 0x%08X, expected 0x%08X", f.what, f.addr, f.mask, got,
             f.want & f.mask);
    return ::testing::AssertionFailure() << msg;
}

inline void expect_all(std::initializer_list<Field> fields) {
    for (const Field &f : fields) {
        EXPECT_TRUE(holds(f));
    }
}

// main's board set-up, in main's order.
inline void board_setup() {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_ADC1_Init();
    MX_IWDG_Init();
    MX_SPI1_Init();
    MX_TIM12_Init();
    MX_USART2_UART_Init();
    MX_SDADC1_Init();
}

class Chip : public ::testing::Test {
  protected:
    void SetUp() override { regfile::reset(); }
};

} // namespace chiptest
