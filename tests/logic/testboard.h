// The board as the pure-logic suites see it. The same suites run on the host
// (over the simulated board) and on a Cortex-M4F under QEMU (over a recording
// board); both implement this interface.
#pragma once

#include <stdint.h>

#include <vector>

namespace tb {

// Every global of the firmware back to its initial value; the board's
// records cleared; the panel link idle. Call at the start of every test.
void reset();

// Pins, SPI1 and the panel link as the firmware's set-up leaves them, ready
// to send (MX_GPIO_Init, MX_SPI1_Init, TFT_ILI9163C_SpiEnable).
void link_up();

// The drawing suites' starting point: reset(), link_up(), the drawable size
// 128 x 128 that the controller's set-up leaves, the frame's framebuffer
// mapping (rotation 3), the framebuffer filled with palette index
// `background` (a sentinel the drawing under test does not use) and an empty
// link record.
void drawing_ready(uint8_t background);

// What the link put on the wire, in order.
struct Ev {
    enum Kind : uint8_t { CsLow, CsHigh, DcLow, DcHigh, Byte } kind;
    uint8_t b; // the byte, for Byte
    bool operator==(const Ev &o) const { return kind == o.kind && (kind != Byte || b == o.b); }
};
const std::vector<Ev> &link();
std::vector<uint8_t> link_bytes(); // the bytes alone
void clear_link();

// Values written to TIM12 CCR2, in order.
const std::vector<uint32_t> &ccr2_writes();

// Level of a divider switch output: 'D10', 'D100', 'D1000' -> 1 released/high, 0 low.
enum Switch { D10, D100, D1000 };
int switch_level(Switch s);

// The platform's millisecond count (advanced by HAL_Delay and the tick).
uint32_t ms();

} // namespace tb
