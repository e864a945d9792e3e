// The recording board's back door, for the logic suites' test board.
#pragma once

#include <stdint.h>

namespace krec {

enum class Line : uint8_t { LCD_CS, LCD_A0, D10, D100, D1000 };

// What the firmware did on the board, as it happens.
struct Observer {
    void (*pin)(Line line, bool high) = nullptr; // a driven level changed
    void (*spi_byte)(uint8_t b) = nullptr;       // a byte went out on SPI1
    void (*ccr2)(uint32_t v) = nullptr;          // TIM12 compare 2 written
};
void set_observer(const Observer &o);

// Every firmware global and function-local static back to its initial value
// (the link script keeps a copy of the firmware's initial data); the board
// back to its power-up state: pins inputs with their levels low, tick
// stopped at 0, registers clear. Drops the observer.
void reset();

// Level of an output line: the driven level while the pin is an output;
// a pin that is not yet an output reads high for the divider switches
// (pulled up on the board) and low for the panel lines.
bool line_high(Line line);

// The platform's millisecond count.
uint32_t hal_tick();

} // namespace krec
