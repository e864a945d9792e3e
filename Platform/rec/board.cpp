// The recording board: state, observation and reset.
#include "board.h"

#include "korvel_pins.h"

#include <string.h>

// The test image's link script gathers the firmware library's initialised
// and zeroed data between these symbols and keeps the initial values of the
// former in flash.
extern "C" char __korvel_fw_data_start[], __korvel_fw_data_end[], __korvel_fw_data_load[];
extern "C" char __korvel_fw_bss_start[], __korvel_fw_bss_end[];

GPIO_TypeDef krec_gpio[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
SPI_TypeDef krec_spi1;
TIM_TypeDef krec_tim12;
DBGMCU_TypeDef krec_dbgmcu;
RCC_TypeDef krec_rcc;
SCB_Type krec_scb;
ADC_TypeDef krec_adc1 = {1};
SDADC_TypeDef krec_sdadc1 = {1};
USART_TypeDef krec_usart2 = {2};
IWDG_TypeDef krec_iwdg = {0};
DMA_Channel_TypeDef krec_dma1_ch[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};

namespace krec {

Board board;

namespace {
Observer g_obs;

struct Pin {
    Line line;
    int port;
    unsigned pin;
    bool pulled_up; // level while the pin is not an output
};
constexpr Pin pin_of(Line l) {
    const korvel_pins::Wire &w = korvel_pins::LINES[static_cast<unsigned>(l)];
    return {l, w.port, w.pin, w.pulled_up};
}
// The observed lines, from the wiring (the PWM output is not one).
constexpr Pin PINS[] = {pin_of(Line::LCD_CS), pin_of(Line::LCD_A0), pin_of(Line::D10), pin_of(Line::D100),
                        pin_of(Line::D1000)};

bool level_of(const Pin &p) {
    const uint8_t mode = board.gpio.mode[p.port][p.pin];
    const bool output = (mode & 3u) == 1u;
    return output ? board.gpio.output_high(p.port, static_cast<int>(p.pin)) : p.pulled_up;
}
} // namespace

void pins_changed() {
    for (size_t i = 0; i < sizeof PINS / sizeof PINS[0]; ++i) {
        const bool now = level_of(PINS[i]);
        if (now != board.level[i]) {
            board.level[i] = now;
            if (g_obs.pin) {
                g_obs.pin(PINS[i].line, now);
            }
        }
    }
}

void spi_byte(uint8_t b) {
    if (g_obs.spi_byte) {
        g_obs.spi_byte(b);
    }
}

void ccr2_write(uint32_t v) {
    board.ccr2 = v;
    if (g_obs.ccr2) {
        g_obs.ccr2(v);
    }
}

uint32_t ccr2_read() { return board.ccr2; }

void wfi() { ++board.wfis; }

void set_observer(const Observer &o) { g_obs = o; }

void reset() {
    memcpy(__korvel_fw_data_start, __korvel_fw_data_load,
           static_cast<size_t>(__korvel_fw_data_end - __korvel_fw_data_start));
    memset(__korvel_fw_bss_start, 0, static_cast<size_t>(__korvel_fw_bss_end - __korvel_fw_bss_start));
    g_obs = Observer{};
    board = Board{};
    for (size_t i = 0; i < sizeof PINS / sizeof PINS[0]; ++i) {
        board.level[i] = level_of(PINS[i]);
    }
    krec_spi1.CR1 = 0;
    krec_spi1.CR2 = 0;
    krec_spi1.CRCPR = 0;
    krec_tim12.CR1 = krec_tim12.DIER = krec_tim12.PSC = krec_tim12.ARR = 0;
    krec_tim12.CCMR1 = krec_tim12.CCER = 0;
    krec_dbgmcu = DBGMCU_TypeDef{};
    krec_rcc = RCC_TypeDef{};
    krec_scb = SCB_Type{};
}

bool line_high(Line line) {
    for (const Pin &p : PINS) {
        if (p.line == line) {
            return level_of(p);
        }
    }
    return false;
}

uint32_t hal_tick() { return board.tick; }

} // namespace krec
