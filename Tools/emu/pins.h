// A pin as its port's registers set it, and the level of the board's line on
// it: who drives the line, and what holds it when nothing does.
//
// The rule (the same for every pin the board wires):
// - an output (MODER 01) drives its ODR bit; an alternate function (MODER 10)
//   drives what the function outputs, and nothing if the function is not
//   one that drives that pin (or is not running);
// - open drain (OTYPER 1) drives only low: a 1 releases the line;
// - a released line (input, open drain at 1, an alternate function that
//   drives nothing) stands where the pulls put it: the pin's own pull-up or
//   pull-down (PUPDR 01, 10) and a pull-up on the board (korvel_pins.h);
//   with no pull, or a pull-up against a pull-down, it floats: its level is
//   unknown to whatever reads it;
// - analog mode (MODER 11) disconnects the pin's digital side and its pulls:
//   only a pull-up on the board holds the line.
#pragma once

#include <stdint.h>

#include "ksim.h"

namespace kemu {

struct PinDrive {
    uint8_t mode = 0;        // MODER: 0 input, 1 output, 2 alternate function, 3 analog
    bool open_drain = false; // OTYPER
    uint8_t pull = 0;        // PUPDR: 0 none, 1 up, 2 down
    bool odr = false;        // ODR
    uint8_t af = 0;          // AFRL/AFRH
};

// The line's level: `af_out` is what the alternate function drives (Low or
// High; Floating = nothing), used in mode 10 only.
inline ksim::Level line_level(const PinDrive &d, bool board_pull_up, ksim::Level af_out = ksim::Level::Floating) {
    using L = ksim::Level;
    L out = L::Floating;
    if (d.mode == 1) {
        out = d.odr ? L::High : L::Low;
    } else if (d.mode == 2) {
        out = af_out == L::Released ? L::High : af_out;
    }
    if (out == L::High && d.open_drain) {
        out = L::Floating;
    }
    if (out != L::Floating) {
        return out;
    }
    const bool up = board_pull_up || (d.mode != 3 && d.pull == 1);
    const bool down = d.mode != 3 && d.pull == 2;
    if (up && down) {
        return L::Floating;
    }
    return up ? L::Released : down ? L::Low : L::Floating;
}

// SPI1's pins: the signal an alternate function carries from SPI1 to a pin
// of the STM32F373C8 (48 pins; README, "At the pins"): SCK on PA5, PB3 (AF5)
// and PA12 (AF6); MOSI on PB0, PB5, PF6 (AF5); MISO on PA6, PB4 (AF5) and
// PA13 (AF6). NSS (PA4, PA15 in AF5, PA11 in AF6) is not modelled at a pin.
enum class Spi1Signal : uint8_t { None, Sck, Mosi, Miso };

inline Spi1Signal spi1_signal(unsigned port, unsigned pin, unsigned af) {
    struct Route {
        uint8_t port, pin, af;
        Spi1Signal s;
    };
    static constexpr Route ROUTES[] = {
        {0, 5, 5, Spi1Signal::Sck},  {1, 3, 5, Spi1Signal::Sck},  {0, 12, 6, Spi1Signal::Sck},
        {1, 0, 5, Spi1Signal::Mosi}, {1, 5, 5, Spi1Signal::Mosi}, {5, 6, 5, Spi1Signal::Mosi},
        {0, 6, 5, Spi1Signal::Miso}, {1, 4, 5, Spi1Signal::Miso}, {0, 13, 6, Spi1Signal::Miso},
    };
    for (const Route &r : ROUTES) {
        if (r.port == port && r.pin == pin && r.af == af) {
            return r.s;
        }
    }
    return Spi1Signal::None;
}

} // namespace kemu
